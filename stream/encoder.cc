#include "stream/encoder.h"

#include <array>
#include <atomic>
#include <complex>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream/encode_plan.h"
#include "stream/timestamp.h"
#include "stream/wire.h"

namespace stream {
namespace {

// Room kept free in front of every payload for its length prefix, so that the payload is
// never moved.
constexpr size_t kRoom = kMaxUnsignedLength;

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

// The plans of the kinds written with a fixed id, for values written at the top: their bytes
// depend on the kind alone.
const EncodePlan* FixedKindPlan(Kind kind) {
  static const auto* const plans = [] {
    auto* p = new std::array<EncodePlan, static_cast<size_t>(Kind::kOpenValue) + 1>();
    for (size_t k = 0; k < p->size(); ++k) (*p)[k].kind = static_cast<Kind>(k);
    return p;
  }();
  const auto k = static_cast<size_t>(kind);
  return k < plans->size() ? &(*plans)[k] : nullptr;
}

// The encoder's lock, in four bytes: the writes of one stream rarely meet, so taking it is one
// atomic exchange, and a writer that finds it held sleeps until it is given back.
class WriteLock {
 public:
  void lock() {
    while (held_.exchange(1, std::memory_order_acquire) != 0) {
      held_.wait(1, std::memory_order_relaxed);
    }
  }
  void unlock() {
    held_.store(0, std::memory_order_release);
    held_.notify_one();
  }

 private:
  std::atomic<int> held_{0};
};

const EncodePlan& DescriptorPlan() {
  static const EncodePlan& plan = PlanFor(TypeOf<TypeDescriptor>());
  return plan;
}

}  // namespace

class StreamEncoder::Impl {
 public:
  Impl(Destination* dest, TypeRegistry* registry) : dest_(dest), registry_(registry) {}

  base::Status WriteValue(const void* value, const TypeInfo& type) {
    if (value == nullptr) return base::Status::StreamError("cannot encode nil value");
    std::lock_guard lock(mu_);
    base::Status error;
    error_ = &error;
    base::Status s = WriteValueLocked(value, type);
    error_ = nullptr;
    return s;
  }

  void SetMessageLimit(uint64_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }

  void ReleaseBuffer() {
    std::lock_guard lock(mu_);
    buf_.Free();
  }

 private:
  base::Status WriteValueLocked(const void* value, const TypeInfo& type) {
    const TypeInfo* t = &type;
    while (t->kind == Kind::kPointer) {
      value = t->deref(value);
      if (value == nullptr) return base::Status::StreamError("cannot encode nil value");
      t = &t->Elem();
    }
    buf_.Resize(kRoom);  // the buffer is made again at the first write after a release

    const Recent* top = FindRecent(t);
    if (top == nullptr) {
      Recent r{t, nullptr, 0};
      if (NeedsDescriptor(*t)) {
        if (!SendDescriptor(*t)) return std::move(*error_);
        const TypeRegistry::Entry* e = registry_->Find(*t);  // numbered by now
        r.plan = e->plan;
        r.id = e->id;
      } else {
        r.plan = FixedKindPlan(t->kind);
        r.id = TypeRegistry::FixedId(t->kind);
      }
      recent_[1] = recent_[0];
      recent_[0] = r;
      top = &recent_[0];
    }
    const EncodePlan& plan = *top->plan;

    PutSigned(&buf_, top->id);
    if (t->kind == Kind::kList && t->encoded_elements != nullptr) {
      return WriteEncodedList(*t, value);
    }
    if (plan.kind == Kind::kRecord) {
      if (!EncodeRecord(plan, value)) return std::move(*error_);
    } else {
      buf_.Push(0);  // the delta of the one field of an implied record
      if (!EncodeValue(plan, value)) return std::move(*error_);
    }
    WriteMessage();
    return std::move(*error_);
  }

  // The top-level form of a list whose elements are kept encoded: the payload's length is known
  // before its elements are read, so a long list goes to the destination to be read as the
  // connection drains, never whole into the message buffer.
  base::Status WriteEncodedList(const TypeInfo& t, const void* value) {
    if (t.seq_size != nullptr && t.seq_size(value) == 0) {
      // The commonest answer of all, an empty list, needs no source of elements.
      buf_.Push(0);  // the delta of the one field of an implied record
      buf_.Push(0);  // no elements
      WriteMessage();
      return std::move(*error_);
    }
    std::unique_ptr<EncodedElements> elems = t.encoded_elements(value);
    if (base::Status s = elems->status(); !s.ok()) return s;
    buf_.Push(0);  // the delta of the one field of an implied record
    PutUnsigned(&buf_, elems->count());
    const uint64_t size = elems->size();
    if (size <= kStreamedListBytes) {
      buf_.Reserve(size);
      ReadAll(elems.get(), buf_.end(), size);
      buf_.Advance(size);
      WriteMessage();
      return std::move(*error_);
    }
    const uint64_t head = buf_.size() - kRoom;
    if (head + size >= limit_) {
      buf_.Resize(kRoom);
      return base::Status::StreamError("encoder: message too big");
    }
    uint8_t prefix[kMaxUnsignedLength];
    const size_t n = EncodeUnsigned(head + size, prefix);
    uint8_t* start = buf_.data() + kRoom - n;
    std::memcpy(start, prefix, n);
    base::Status s = dest_->WriteStreamed({start, n + head}, std::move(elems));
    buf_.Resize(kRoom);
    return s;
  }

 private:
  static void ReadAll(EncodedElements* elems, uint8_t* at, uint64_t size) {
    while (size > 0) {
      const size_t n = elems->Read({at, static_cast<size_t>(size)});
      if (n == 0) break;
      at += n;
      size -= n;
    }
  }

  // A type written at the top lately, with its id and plan: servers write the same two or
  // three types over and over.
  struct Recent {
    const TypeInfo* type;
    const EncodePlan* plan;
    TypeId id;
  };

  static bool NeedsDescriptor(const TypeInfo& t) {
    switch (t.kind) {
      case Kind::kSelfEncoded:
      case Kind::kRecord:
      case Kind::kList:
      case Kind::kArray:
      case Kind::kMap:
        return true;
      default:
        return false;
    }
  }

  const Recent* FindRecent(const TypeInfo* t) const {
    for (const Recent& r : recent_) {
      if (r.type == t) return &r;
    }
    return nullptr;
  }

  // Whether this stream has carried the descriptor of the registry's id.
  bool Sent(TypeId id) const {
    const auto i = static_cast<size_t>(id);
    if (i < 64 * std::size(sent_)) return sent_[i / 64] >> (i % 64) & 1;
    const size_t word = i / 64 - std::size(sent_);
    return sent_more_ && word < sent_more_->size() && (*sent_more_)[word] >> (i % 64) & 1;
  }
  void MarkSent(TypeId id) {
    const auto i = static_cast<size_t>(id);
    if (i < 64 * std::size(sent_)) {
      sent_[i / 64] |= uint64_t{1} << (i % 64);
      return;
    }
    const size_t word = i / 64 - std::size(sent_);
    if (!sent_more_) sent_more_ = std::make_unique<std::vector<uint64_t>>();
    if (sent_more_->size() <= word) sent_more_->resize(word + 1);
    (*sent_more_)[word] |= uint64_t{1} << (i % 64);
  }
  bool Sent(const TypeInfo& t) const {
    const TypeRegistry::Entry* e = registry_->Find(t);
    return e != nullptr && Sent(e->id);
  }

  void Record(base::Status s) {
    if (error_->ok()) *error_ = std::move(s);
  }

  // Sends the descriptor of `t`, then those of the types inside it, depth-first in field
  // order; a type already carried is skipped with everything inside it. Stops at the first
  // failure, leaving the type that failed undescribed.
  bool SendDescriptor(const TypeInfo& t) {
    if (Sent(t)) return true;
    const TypeRegistry::Entry* entry = nullptr;
    if (base::Status s = registry_->Lookup(t, &entry); !s.ok()) {
      Record(std::move(s));
      return false;
    }
    buf_.Resize(kRoom);
    PutSigned(&buf_, -static_cast<int64_t>(entry->id));
    if (!EncodeRecord(DescriptorPlan(), entry->descriptor.get()) || !WriteMessage()) {
      return false;
    }
    MarkSent(entry->id);
    switch (t.kind) {
      case Kind::kRecord:
        for (const FieldInfo& f : t.fields) {
          if (IsExported(f.name) && !SendInner(f.type())) return false;
        }
        return true;
      case Kind::kList:
      case Kind::kArray:
        return SendInner(t.Elem());
      case Kind::kMap:
        return SendInner(t.Key()) && SendInner(t.Elem());
      default:
        return true;  // a self-encoded type shows nothing inside
    }
  }

  bool SendInner(const TypeInfo& type) {
    const TypeInfo& t = Base(type);
    return NeedsDescriptor(t) ? SendDescriptor(t) : true;
  }

  // Frames the payload behind the free room and hands it to the destination in one write.
  bool WriteMessage() {
    const uint64_t payload = buf_.size() - kRoom;
    if (payload >= limit_) {
      buf_.Resize(kRoom);
      Record(base::Status::StreamError("encoder: message too big"));
      return false;
    }
    uint8_t prefix[kMaxUnsignedLength];
    const size_t n = EncodeUnsigned(payload, prefix);
    uint8_t* start = buf_.data() + kRoom - n;
    for (size_t i = 0; i < n; ++i) start[i] = prefix[i];  // a byte or two: no call
    base::Status s = dest_->Write({start, n + payload});
    buf_.Resize(kRoom);
    if (!s.ok()) {
      Record(std::move(s));
      return false;
    }
    return true;
  }

  // A record in its own context: the fields that are present, each behind its delta from the
  // field written last, then the terminator.
  bool EncodeRecord(const EncodePlan& plan, const void* record) {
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
      if (!EncodeValue(*fp, p)) return false;
    }
    buf_.Push(0);
    return true;
  }

  // An element of a list, fixed array or map: always written; a null reference is refused.
  bool EncodeElement(const EncodePlan& plan, const void* p) {
    const EncodePlan* ep = &plan;
    p = FollowReferences(&ep, p);
    if (p == nullptr) {
      Record(base::Status::StreamError("encoder: null reference in a list, array or map"));
      return false;
    }
    return EncodeValue(*ep, p);
  }

  bool EncodeSequence(const EncodePlan& plan, const void* p, size_t n) {
    PutUnsigned(&buf_, n);
    if (n == 0) return true;
    const char* at = static_cast<const char*>(plan.type->seq_at(const_cast<void*>(p), 0));
    for (size_t i = 0; i < n; ++i, at += plan.elem_size) {
      if (!EncodeElement(*plan.elem, at)) return false;
    }
    return true;
  }

  // The value in the form of its kind, with zero values written.
  // REQUIRES: references have been followed.
  bool EncodeValue(const EncodePlan& plan, const void* p) {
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
        return EncodeRecord(plan, p);
      case Kind::kList:
        if (plan.type->encoded_elements != nullptr) {
          std::unique_ptr<EncodedElements> elems = plan.type->encoded_elements(p);
          if (base::Status s = elems->status(); !s.ok()) {
            Record(std::move(s));
            return false;
          }
          PutUnsigned(&buf_, elems->count());
          buf_.Reserve(elems->size());
          ReadAll(elems.get(), buf_.end(), elems->size());
          buf_.Advance(elems->size());
          return true;
        }
        return EncodeSequence(plan, p, plan.type->seq_size(p));
      case Kind::kArray:
        return EncodeSequence(plan, p, static_cast<size_t>(plan.type->length));
      case Kind::kMap:
        return EncodeMap(plan, p);
      case Kind::kSelfEncoded:
        return EncodeSelf(plan, p);
      case Kind::kPointer:
        return EncodeElement(plan, p);
    }
    return true;
  }

  bool EncodeMap(const EncodePlan& plan, const void* p) {
    std::vector<std::pair<const void*, const void*>> entries;
    plan.type->map_entries(p, &entries);
    PutUnsigned(&buf_, entries.size());
    for (const auto& [key, elem] : entries) {
      if (!EncodeElement(*plan.key, key) || !EncodeElement(*plan.elem, elem)) return false;
    }
    return true;
  }

  // The type's own bytes, behind their count. A timestamp is written straight into the
  // message buffer; other types give a byte string that is copied in.
  bool EncodeSelf(const EncodePlan& plan, const void* p) {
    if (plan.is_timestamp) {
      buf_.Reserve(17);
      uint8_t* at = buf_.end();
      const size_t n = EncodeTimestampTo(*static_cast<const Timestamp*>(p), at + 1);
      if (n == 0) {
        Record(base::Status::Error(std::string(kUnexpectedZoneOffset)));
        return false;
      }
      at[0] = static_cast<uint8_t>(n);
      buf_.Advance(n + 1);
      return true;
    }
    std::string bytes;
    if (base::Status s = plan.type->encode(p, &bytes); !s.ok()) {
      Record(std::move(s));
      return false;
    }
    PutString(&buf_, bytes);
    return true;
  }

  Destination* const dest_;
  TypeRegistry* const registry_;
  uint64_t limit_ = kMaxByteCount;  // a payload of this size or more is never written

  WriteLock mu_;  // held for one whole WriteValue
  // The registry's ids whose descriptors this stream has carried: those below 128 here, the
  // rest in a list made when needed.
  uint64_t sent_[2] = {};
  std::unique_ptr<std::vector<uint64_t>> sent_more_;
  Recent recent_[2] = {};
  // kRoom free bytes, then the payload under construction; freed while the stream is idle.
  ByteBuffer buf_;
  base::Status* error_ = nullptr;  // the first error of the current WriteValue, held by WriteValue
};

base::Status Destination::WriteStreamed(std::span<const uint8_t> head,
                                  std::unique_ptr<EncodedElements> tail) {
  std::vector<uint8_t> message(head.size() + tail->size());
  std::memcpy(message.data(), head.data(), head.size());
  uint8_t* at = message.data() + head.size();
  for (uint64_t left = tail->size(); left > 0;) {
    const size_t n = tail->Read({at, static_cast<size_t>(left)});
    if (n == 0) break;
    at += n;
    left -= n;
  }
  return Write(message);
}

StreamEncoder::StreamEncoder(Destination* dest, TypeRegistry* registry)
    : impl_(std::make_unique<Impl>(dest, registry)) {}

StreamEncoder::~StreamEncoder() = default;

base::Status StreamEncoder::WriteValue(const void* value, const TypeInfo& type) {
  return impl_->WriteValue(value, type);
}

void StreamEncoder::ReleaseBuffer() { impl_->ReleaseBuffer(); }

void StreamEncoder::SetMessageLimitForTesting(uint64_t limit) { impl_->SetMessageLimit(limit); }

}  // namespace stream
