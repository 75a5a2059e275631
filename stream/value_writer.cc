#include "chat/stream/value_writer.h"

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "chat/stream/timestamp.h"

namespace stream {
namespace {

// Follows references from `p` of `plan`'s type: the value and plan of the base type, or a
// null value when a reference is null.
const void* FollowReferences(const EncodePlan** plan, const void* p) {
  while ((*plan)->kind == Kind::kPointer) {
    p = (*plan)->type->deref(p);
    if (p == nullptr) return nullptr;
    *plan = (*plan)->elem;
  }
  return p;
}

template <class T>
T Load(const void* p) {
  return *static_cast<const T*>(p);
}

// True when a record field holding this value is left out. Records, fixed arrays and maps
// (a std::map is always present) are always written.
bool IsZeroValue(const EncodePlan& plan, const void* p) {
  switch (plan.kind) {
    case Kind::kBool:
      return !Load<bool>(p);
    case Kind::kInt8:
      return Load<int8_t>(p) == 0;
    case Kind::kInt16:
      return Load<int16_t>(p) == 0;
    case Kind::kInt32:
      return Load<int32_t>(p) == 0;
    case Kind::kInt64:
      return Load<int64_t>(p) == 0;
    case Kind::kUint8:
      return Load<uint8_t>(p) == 0;
    case Kind::kUint16:
      return Load<uint16_t>(p) == 0;
    case Kind::kUint32:
      return Load<uint32_t>(p) == 0;
    case Kind::kUint64:
      return Load<uint64_t>(p) == 0;
    case Kind::kFloat32:
      return Load<float>(p) == 0;  // +0 and -0; a NaN is not zero
    case Kind::kFloat64:
      return Load<double>(p) == 0;
    case Kind::kComplex64:
      return Load<std::complex<float>>(p) == std::complex<float>();
    case Kind::kComplex128:
      return Load<std::complex<double>>(p) == std::complex<double>();
    case Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kBytes:
      return static_cast<const std::vector<uint8_t>*>(p)->empty();
    case Kind::kList:
      return plan.type->seq_size(p) == 0;
    case Kind::kOpenValue:
      return true;  // a local open value never holds anything
    case Kind::kSelfEncoded:
      return plan.type->is_zero != nullptr && plan.type->is_zero(p);
    case Kind::kArray:
    case Kind::kMap:
    case Kind::kRecord:
    case Kind::kPointer:
      break;
  }
  return false;
}

}  // namespace

// A record in its own context: the fields that are present, each behind its delta from the
// field written last, then the terminator.
bool ValueWriter::Record(const EncodePlan& plan, const void* record) {
  const char* base = static_cast<const char*>(record);
  int64_t last = -1;
  for (const EncodePlan::FieldStep& f : plan.fields) {
    const EncodePlan* fp = f.plan;
    const void* p = base + f.offset;
    // Texts, numbers and timestamps, the fields of every message, take the short way.
    if (fp->kind == Kind::kString) {
      const auto& s = *static_cast<const std::string*>(p);
      if (s.empty()) continue;
      PutUnsigned(&buf_, static_cast<uint64_t>(f.number - last));
      last = f.number;
      PutString(&buf_, s);
      continue;
    }
    if (fp->kind == Kind::kUint64) {  // sequence numbers
      const uint64_t v = Load<uint64_t>(p);
      if (v == 0) continue;
      PutUnsigned(&buf_, static_cast<uint64_t>(f.number - last));
      last = f.number;
      PutUnsigned(&buf_, v);
      continue;
    }
    if (fp->is_timestamp) {
      if (static_cast<const Timestamp*>(p)->IsZero()) continue;
    } else {
      p = FollowReferences(&fp, p);
      if (p == nullptr || IsZeroValue(*fp, p)) continue;
    }
    PutUnsigned(&buf_, static_cast<uint64_t>(f.number - last));
    last = f.number;
    if (!Value(*fp, p)) return false;
  }
  buf_.Push(0);
  return true;
}

// An element of a list, fixed array or map: always written; a null reference is refused.
bool ValueWriter::Element(const EncodePlan& plan, const void* p) {
  const EncodePlan* ep = &plan;
  p = FollowReferences(&ep, p);
  if (p == nullptr) {
    Fail(base::Status::StreamError("encoder: null reference in a list, array or map"));
    return false;
  }
  return Value(*ep, p);
}

bool ValueWriter::Sequence(const EncodePlan& plan, const void* p, size_t n) {
  PutUnsigned(&buf_, n);
  if (n == 0) return true;
  const char* at = static_cast<const char*>(plan.type->seq_at(const_cast<void*>(p), 0));
  for (size_t i = 0; i < n; ++i, at += plan.elem_size) {
    if (!Element(*plan.elem, at)) return false;
  }
  return true;
}

// The value in the form of its kind, with zero values written.
// REQUIRES: references have been followed.
bool ValueWriter::Value(const EncodePlan& plan, const void* p) {
  switch (plan.kind) {
    case Kind::kBool:
      PutBool(&buf_, Load<bool>(p));
      return true;
    case Kind::kInt8:
      PutSigned(&buf_, Load<int8_t>(p));
      return true;
    case Kind::kInt16:
      PutSigned(&buf_, Load<int16_t>(p));
      return true;
    case Kind::kInt32:
      PutSigned(&buf_, Load<int32_t>(p));
      return true;
    case Kind::kInt64:
      PutSigned(&buf_, Load<int64_t>(p));
      return true;
    case Kind::kUint8:
      PutUnsigned(&buf_, Load<uint8_t>(p));
      return true;
    case Kind::kUint16:
      PutUnsigned(&buf_, Load<uint16_t>(p));
      return true;
    case Kind::kUint32:
      PutUnsigned(&buf_, Load<uint32_t>(p));
      return true;
    case Kind::kUint64:
      PutUnsigned(&buf_, Load<uint64_t>(p));
      return true;
    case Kind::kFloat32:
      PutFloat(&buf_, Load<float>(p));
      return true;
    case Kind::kFloat64:
      PutFloat(&buf_, Load<double>(p));
      return true;
    case Kind::kComplex64: {
      const auto c = Load<std::complex<float>>(p);
      PutComplex(&buf_, {c.real(), c.imag()});
      return true;
    }
    case Kind::kComplex128:
      PutComplex(&buf_, Load<std::complex<double>>(p));
      return true;
    case Kind::kString:
      PutString(&buf_, *static_cast<const std::string*>(p));
      return true;
    case Kind::kBytes: {
      const auto& v = *static_cast<const std::vector<uint8_t>*>(p);
      PutString(&buf_, {reinterpret_cast<const char*>(v.data()), v.size()});
      return true;
    }
    case Kind::kOpenValue:
      buf_.Push(0);  // the empty name: an open value that holds nothing
      return true;
    case Kind::kRecord:
      return Record(plan, p);
    case Kind::kList:
      if (plan.type->encoded_elements != nullptr) {
        std::unique_ptr<EncodedElements> elems = plan.type->encoded_elements(p);
        if (base::Status s = elems->status(); !s.ok()) {
          Fail(std::move(s));
          return false;
        }
        PutUnsigned(&buf_, elems->count());
        buf_.Reserve(elems->size());
        ReadAll(elems.get(), buf_.end(), elems->size());
        buf_.Advance(elems->size());
        return true;
      }
      return Sequence(plan, p, plan.type->seq_size(p));
    case Kind::kArray:
      return Sequence(plan, p, static_cast<size_t>(plan.type->length));
    case Kind::kMap:
      return Map(plan, p);
    case Kind::kSelfEncoded:
      return Self(plan, p);
    case Kind::kPointer:
      return Element(plan, p);
  }
  return true;
}

bool ValueWriter::Map(const EncodePlan& plan, const void* p) {
  std::vector<std::pair<const void*, const void*>> entries;
  plan.type->map_entries(p, &entries);
  PutUnsigned(&buf_, entries.size());
  for (const auto& [key, elem] : entries) {
    if (!Element(*plan.key, key) || !Element(*plan.elem, elem)) return false;
  }
  return true;
}

// The type's own bytes, behind their count. A timestamp is written straight into the
// message buffer; other types give a byte string that is copied in.
bool ValueWriter::Self(const EncodePlan& plan, const void* p) {
  if (plan.is_timestamp) {
    buf_.Reserve(1 + kMaxTimestampBytes);  // the count, then the form
    uint8_t* at = buf_.end();
    const size_t n = EncodeTimestampTo(*static_cast<const Timestamp*>(p), at + 1);
    if (n == 0) {
      Fail(base::Status::Error(std::string(kUnexpectedZoneOffset)));
      return false;
    }
    at[0] = static_cast<uint8_t>(n);
    buf_.Advance(n + 1);
    return true;
  }
  std::string bytes;
  if (base::Status s = plan.type->encode(p, &bytes); !s.ok()) {
    Fail(std::move(s));
    return false;
  }
  PutString(&buf_, bytes);
  return true;
}

void ValueWriter::ReadAll(EncodedElements* elems, uint8_t* at, uint64_t size) {
  while (size > 0) {
    const size_t n = elems->Read({at, static_cast<size_t>(size)});
    if (n == 0) break;
    at += n;
    size -= n;
  }
}

}  // namespace stream
