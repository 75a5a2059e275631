// Building skip steps: how to consume a received value that has no local place, by its id.
#include <string>
#include <vector>

#include "chat/stream/reader_tables.h"
#include "chat/stream/readers.h"
#include "chat/stream/type_registry.h"

namespace stream {
namespace {

// The skip steps of the basic kinds; shared by every reader.
constexpr SkipOp kUnsignedSkip{.code = SkipOp::Code::kUnsigned, .built = true};
constexpr SkipOp kTwoUnsignedSkip{.code = SkipOp::Code::kTwoUnsigned, .built = true};
constexpr SkipOp kCountedSkip{.code = SkipOp::Code::kCounted, .built = true};
constexpr SkipOp kSelfEncodedSkip{.code = SkipOp::Code::kSelfEncoded, .built = true};
constexpr SkipOp kOpenValueSkip{
    .code = SkipOp::Code::kOpenValue, .can_suspend = true, .built = true};

// The text form of an id in this process, or "<nil>".
std::string TextOrNil(TypeId id) { return TypeRegistry::Global().TextOf(id).value_or("<nil>"); }

}  // namespace

// Builds skip steps with an explicit stack instead of recursion: a peer may describe a chain of
// 10,000 nested types, and each level costs a small frame here rather than a native one.
class ReadContext::SkipBuilder {
 public:
  // `base` is the skip depth of the enclosing build: the first step is built at base + 1.
  SkipBuilder(ReadContext& c, int base) : c_(c), base_(base) {}

  base::Status Step(TypeId id, const SkipOp** out) {
    const SkipOp* ready;
    BASE_RETURN_IF_ERROR(Visit(id, &ready));
    return Drain(ready, out);
  }

  // The steps of a record's SkipReader into `slot`.
  base::Status Record(TypeId id, ReaderSlot* slot) {
    const TypeDescriptor* d = c_.Received(id);
    ValueReader* r = c_.NewReader(nullptr, id);
    r->steps.resize(d->StructDef->Fields.size());
    stack_.push_back(Frame{nullptr, r, slot, d, 0, r->steps.size()});
    const SkipOp* ignored;
    return Drain(nullptr, &ignored);
  }

 private:
  // A step under construction and its children still to build.
  struct Frame {
    SkipOp* op;           // null for the reader of Record()
    ValueReader* reader;  // records
    ReaderSlot* slot;     // records
    const TypeDescriptor* desc;
    size_t next;
    size_t count;
  };

  // Gives the step for `id` when it needs no children built (or exists already), else pushes
  // its frame and gives null.
  base::Status Visit(TypeId id, const SkipOp** ready) {
    *ready = nullptr;
    if (base_ + static_cast<int>(stack_.size()) + 1 > kMaxSkipDepth) {
      return base::Status::Error("invalid nesting depth");
    }
    if (SkipOp* const* found = c_.tables().skip_ops.Find(id)) {
      *ready = *found;  // built, or under construction further up
      return base::Status();
    }
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        *ready = &kUnsignedSkip;
        return base::Status();
      case kBytesId:
      case kStringId:
        *ready = &kCountedSkip;
        return base::Status();
      case kComplexId:
        *ready = &kTwoUnsignedSkip;
        return base::Status();
      case kOpenValueId:
        *ready = &kOpenValueSkip;
        return base::Status();
      default:
        break;
    }
    const TypeDescriptor* d = c_.Received(id);
    if (!d) return base::Status::StreamError("bad data: undefined type " + TextOrNil(id));
    if (d->ArrayDef) {
      SkipOp* op = Remember(id, SkipOp::Code::kArray);
      op->length = d->ArrayDef->Length;
      stack_.push_back(Frame{op, nullptr, nullptr, d, 0, 1});
    } else if (d->MapDef) {
      stack_.push_back(Frame{Remember(id, SkipOp::Code::kMap), nullptr, nullptr, d, 0, 2});
    } else if (d->SliceDef) {
      stack_.push_back(Frame{Remember(id, SkipOp::Code::kSlice), nullptr, nullptr, d, 0, 1});
    } else if (d->StructDef) {
      SkipOp* op = Remember(id, SkipOp::Code::kRecord);
      if (ReaderSlot* const* found = c_.tables().skip_readers.Find(id)) {
        op->record = *found;
        op->built = true;
        op->can_suspend = !(*found)->reader || (*found)->reader->can_suspend;
        *ready = op;
        return base::Status();
      }
      ReaderSlot* slot = c_.NewSlot();
      c_.tables().skip_readers.Insert(id, slot);
      c_.tables().log->skip_reader_ids.push_back(id);
      op->record = slot;
      ValueReader* r = c_.NewReader(nullptr, id);
      r->steps.resize(d->StructDef->Fields.size());
      stack_.push_back(Frame{op, r, slot, d, 0, r->steps.size()});
    } else if (d->SelfEncodedDef || d->BinaryFormDef || d->TextFormDef) {
      *ready = &kSelfEncodedSkip;
    } else {
      return base::Status::StreamError("bad data: ignore can't handle type " + TextOrNil(id));
    }
    return base::Status();
  }

  SkipOp* Remember(TypeId id, SkipOp::Code code) {
    SkipOp* op = c_.NewSkipOp(code);
    c_.tables().skip_ops.Insert(id, op);
    c_.tables().log->skip_op_ids.push_back(id);
    return op;
  }

  // Builds children until the stack is empty; *out is the step finished last.
  base::Status Drain(const SkipOp* ready, const SkipOp** out) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (ready) {
        Attach(f, f.next - 1, ready);
        ready = nullptr;
      }
      if (f.next == f.count) {
        ready = Finish(f);
        stack_.pop_back();
        continue;
      }
      const size_t i = f.next++;
      TypeId child;
      if (f.reader) {
        const StructDescriptor& s = *f.desc->StructDef;
        if (s.Fields[i].Name.empty()) {
          return base::Status::StreamError("empty name for remote field of type " + s.Header.Name);
        }
        child = s.Fields[i].Id;
      } else if (f.desc->ArrayDef) {
        child = f.desc->ArrayDef->ElementId;
      } else if (f.desc->MapDef) {
        child = i == 0 ? f.desc->MapDef->KeyId : f.desc->MapDef->ElementId;
      } else {
        child = f.desc->SliceDef->ElementId;
      }
      BASE_RETURN_IF_ERROR(Visit(child, &ready));  // may push: f is not used after this
    }
    *out = ready;
    return base::Status();
  }

  static void Attach(Frame& f, size_t i, const SkipOp* child) {
    if (f.reader) {
      f.reader->steps[i] = FieldStep{.skip = child, .can_suspend = CanSuspend(child)};
    } else if (f.op->code == SkipOp::Code::kMap && i == 0) {
      f.op->key = child;
    } else {
      f.op->elem = child;
    }
  }

  static const SkipOp* Finish(Frame& f) {
    if (f.reader) {
      for (const FieldStep& s : f.reader->steps) {
        f.reader->can_suspend = f.reader->can_suspend || s.can_suspend;
      }
      f.slot->reader = f.reader;
      if (f.op) f.op->can_suspend = f.reader->can_suspend;
    } else {
      f.op->can_suspend =
          (f.op->elem && CanSuspend(f.op->elem)) || (f.op->key && CanSuspend(f.op->key));
    }
    if (f.op) f.op->built = true;
    return f.op;
  }

  ReadContext& c_;
  const int base_;
  std::vector<Frame> stack_;
};

base::Status ReadContext::SkipStep(TypeId id, const SkipOp** out) {
  return SkipBuilder(*this, 0).Step(id, out);
}

base::Status ReadContext::BuildRecordSkipReader(TypeId id, ReaderSlot* slot) {
  // A record's SkipReader is not itself a skip step: its fields are built at depth 1.
  return SkipBuilder(*this, -1).Record(id, slot);
}

}  // namespace stream
