// Running built readers over the current message. Two runners walk the same steps: the
// synchronous one, which reads nearly every value, and the suspending one, for readers that can
// reach a skipped open value and so may wait for further messages in the middle of a value.
//
// Every rule of reading is written once, in the steps at the top: the nesting limit, a record's
// field numbers, the delta in front of a single value, the counts of lists, arrays and maps and
// their checks against the message. A runner only says how a part is run: the synchronous one
// calls itself, the suspending one waits for itself. Leaves and every part that cannot suspend
// go through the synchronous runner from either.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chat/stream/readers.h"

namespace stream {

base::Status ReaderOutOfOrder() {
  return base::Status::StreamError("internal error: reader out of order");
}

namespace {

// A list reserves at most this many bytes of elements before they arrive.
constexpr uint64_t kMaxReserve = 10 * 1024 * 1024;

base::Status TooDeep() { return base::Status::Error(std::string(kTooDeepText)); }
base::Status ElementsExceedInput(uint64_t n) {
  return base::Status::StreamError("decoding array or slice: length exceeds input size (" +
                                   std::to_string(n) + " elements)");
}
// A map whose pairs consume no bytes must not run through a huge count.
base::Status PairsExceedInput(uint64_t n) {
  return base::Status::StreamError("decoding map: length exceeds input size (" + std::to_string(n) +
                                   " pairs)");
}

// ---- The rules, shared by both runners ----

// One level further into a value: every record, list, array and map counts one. Levels being
// filled are always the outer ones, so the count at a filled level is the filled levels alone.
base::Status Descend(int* depth, bool skipping) {
  if (++*depth > (skipping ? kMaxValueDepth : kMaxFilledDepth)) return TooDeep();
  return base::Status();
}

// The fields of one received record as they arrive: each field number is the previous one plus
// a delta, and the record ends at a zero delta or, complete, with its message.
class FieldWalk {
 public:
  FieldWalk(const ValueReader& r, bool skipping)
      : steps_(r.steps.data()), count_(static_cast<int64_t>(r.steps.size())), skipping_(skipping) {}

  // The step of the next field; null at the record's end and on a failure.
  [[gnu::always_inline]] const FieldStep* Next(MessageCursor& m) {
    uint64_t delta;
    if (!m.TakeSmallUnsigned(&delta)) {  // the delta is nearly always one byte
      if (m.exhausted()) return nullptr;
      base::Status s = LongDelta(m, skipping_, &delta);
      if (!s.ok()) {
        error_ = std::move(s);
        return nullptr;
      }
    }
    if (delta == 0) return nullptr;
    const auto d = static_cast<int64_t>(delta);
    if (field_ >= count_ - d) {
      error_ = base::Status::StreamError("bad data: field numbers out of bounds");
      return nullptr;
    }
    field_ += d;
    return &steps_[field_];
  }
  // After Next gave null: how the record ended.
  base::Status End() {
    if (!error_) return base::Status();
    return std::move(*error_);
  }

 private:
  // Out of line and apart from the walk: a delta of more than one byte is rare.
  [[gnu::noinline]] static base::Status LongDelta(MessageCursor& m, bool skipping,
                                                  uint64_t* delta) {
    BASE_RETURN_IF_ERROR(m.ReadUnsigned(delta));
    if (*delta > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Status::StreamError(skipping ? "ignore decode: corrupted data: negative delta"
                                                : "decode: corrupted data: negative delta");
    }
    return base::Status();
  }

  const FieldStep* const steps_;
  const int64_t count_;
  const bool skipping_;
  int64_t field_ = -1;
  std::optional<base::Status> error_;  // made only on a failure
};

// A value that is not a record comes after a zero delta.
[[gnu::always_inline]] inline base::Status SingletonDelta(MessageCursor& m) {
  uint64_t delta;
  if (!m.TakeSmallUnsigned(&delta)) BASE_RETURN_IF_ERROR(m.ReadUnsigned(&delta));
  if (delta != 0) {
    return base::Status::StreamError("decode: corrupted data: non-zero delta for singleton");
  }
  return base::Status();
}

// How many elements (or pairs) a list, array or map holds, and the check before each one: a
// count larger than what the message still holds fails where the message ends.
class Count {
 public:
  Count() = default;
  Count(uint64_t n, bool pairs) : n_(n), pairs_(pairs) {}

  // Before the next element: false at the end, and when the message has ended first.
  bool Next(const MessageCursor& m) {
    if (done_ == n_) return false;
    if (m.exhausted()) {
      failed_ = true;
      return false;
    }
    ++done_;
    return true;
  }
  // After Next gave false: how the value ended.
  base::Status End() const {
    if (!failed_) return base::Status();
    return pairs_ ? PairsExceedInput(n_) : ElementsExceedInput(n_);
  }
  // The index of the element just begun.
  uint64_t index() const { return done_ - 1; }

 private:
  uint64_t n_ = 0;
  uint64_t done_ = 0;
  bool pairs_ = false;
  bool failed_ = false;
};

// Reads a list's count, checks its total size and gives the list room for what may come.
base::Status BeginList(MessageCursor& m, const TypeInfo& list, void* target, uint64_t* n) {
  BASE_RETURN_IF_ERROR(m.ReadUnsigned(n));
  const TypeInfo& e = list.Elem();
  const uint64_t s = std::max<uint64_t>(e.size, 1);
  if (*n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || *n > kMaxByteCount / s) {
    return base::Status::StreamError(e.name + " slice too big: " + std::to_string(*n) +
                                     " elements of " + std::to_string(s) + " bytes");
  }
  list.list_clear(target);
  // Room for what the message can still hold (every element but a last one takes a byte), and
  // no more than the bound: a count alone is only a claim. The list grows past it as it fills.
  const uint64_t room = std::min<uint64_t>(*n, m.remaining() + 1);
  list.list_reserve(target, room * s > kMaxReserve ? std::max<uint64_t>(kMaxReserve / s, 1) : room);
  return base::Status();
}

// The parts of a local list, array or map being filled: each element in turn, or each pair's
// key and then its element, the pair going into the map once both are read.
class ValueParts {
 public:
  // Reads the count (checked against the local type), one level below `depth`.
  base::Status Begin(MessageCursor& m, const ValueOp& op, void* target, int* depth) {
    BASE_RETURN_IF_ERROR(Descend(depth, /*skipping=*/false));
    op_ = &op;
    target_ = target;
    uint64_t n;
    if (op.kind == Kind::kList) {
      BASE_RETURN_IF_ERROR(BeginList(m, *op.type, target, &n));
    } else if (op.kind == Kind::kArray) {
      BASE_RETURN_IF_ERROR(m.ReadUnsigned(&n));
      if (n != static_cast<uint64_t>(op.type->length)) {
        return base::Status::StreamError("length mismatch in decodeArray");
      }
    } else {
      BASE_RETURN_IF_ERROR(m.ReadUnsigned(&n));
    }
    count_ = Count(n, op.kind == Kind::kMap);
    return base::Status();
  }

  // The next part and where it goes; null at the end and on a failure.
  const ValueOp* Next(const MessageCursor& m, void** into) {
    const TypeInfo& t = *op_->type;
    if (pair_ == Pair::kKeyGiven) {
      pair_ = Pair::kElemGiven;
      *into = elem_.get();
      return op_->elem;
    }
    if (pair_ == Pair::kElemGiven) {
      t.map_insert(target_, key_.get(), elem_.get());
      pair_ = Pair::kNone;
    }
    if (!count_.Next(m)) return nullptr;
    switch (op_->kind) {
      case Kind::kList:
        *into = t.list_append(target_);
        return op_->elem;
      case Kind::kArray:
        *into = t.seq_at(target_, count_.index());
        return op_->elem;
      default:
        key_ = MakeValue(t.Key());
        elem_ = MakeValue(t.Elem());
        pair_ = Pair::kKeyGiven;
        *into = key_.get();
        return op_->key;
    }
  }
  // After Next gave null: how the value ended.
  base::Status End() const { return count_.End(); }

 private:
  enum class Pair : uint8_t { kNone, kKeyGiven, kElemGiven };

  const ValueOp* op_ = nullptr;
  void* target_ = nullptr;
  Count count_;
  Pair pair_ = Pair::kNone;
  ValuePtr key_;
  ValuePtr elem_;
};

// The parts of a received array, list or map without a local place: each element, or each
// pair's key and then its element.
class SkipParts {
 public:
  // Reads the count (an array's checked against its length), one level below `depth`.
  base::Status Begin(MessageCursor& m, const SkipOp& op, int* depth) {
    BASE_RETURN_IF_ERROR(Descend(depth, /*skipping=*/true));
    op_ = &op;
    uint64_t n;
    BASE_RETURN_IF_ERROR(m.ReadUnsigned(&n));
    if (op.code == SkipOp::Code::kArray) {
      if (static_cast<int64_t>(n) != op.length) {
        return base::Status::StreamError("length mismatch in ignoreArray");
      }
    }
    count_ = Count(n, op.code == SkipOp::Code::kMap);
    return base::Status();
  }

  // The next part; null at the end and on a failure.
  const SkipOp* Next(const MessageCursor& m) {
    if (elem_next_) {
      elem_next_ = false;
      return op_->elem;
    }
    if (!count_.Next(m)) return nullptr;
    if (op_->code != SkipOp::Code::kMap) return op_->elem;
    elem_next_ = true;
    return op_->key;
  }
  // After Next gave null: how the value ended.
  base::Status End() const { return count_.End(); }

 private:
  const SkipOp* op_ = nullptr;
  Count count_;
  bool elem_next_ = false;
};

base::Status TakeCounted(MessageCursor& m, std::span<const uint8_t>* bytes) {
  int64_t n;
  bool fits;
  BASE_RETURN_IF_ERROR(m.ReadLength(&n, &fits));
  if (!fits) return base::Status::StreamError("self-encoded data length too large for buffer");
  *bytes = m.Take(static_cast<size_t>(n));
  return base::Status();
}

// ---- The synchronous runner: the common case, a value inside one message. ----

base::Status RunSkip(ReadContext& c, const SkipOp& op, int depth);
base::Status RunValue(ReadContext& c, const ValueOp& op, void* target, int depth);

// Fills a text or 64-bit number from its short form; false, consuming nothing, for any other
// value, which RunValue then reads.
[[gnu::always_inline]] inline bool TakeShortLeaf(MessageCursor& m, const ValueOp& op,
                                                 void* target) {
  switch (op.kind) {
    case Kind::kString:
      return m.TakeShortText(static_cast<std::string*>(target));
    case Kind::kUint64:
      return m.TakeSmallUnsigned(static_cast<uint64_t*>(target));
    default:
      return false;
  }
}

base::Status ReadRecord(ReadContext& c, const ValueReader& r, void* record, int depth,
                        bool skipping) {
  BASE_RETURN_IF_ERROR(Descend(&depth, skipping));
  MessageCursor& m = c.message();
  FieldWalk fields(r, skipping);
  while (const FieldStep* s = fields.Next(m)) {
    if (s->value) {
      void* target = s->field(record);
      if (TakeShortLeaf(m, *s->value, target)) continue;
      BASE_RETURN_IF_ERROR(RunValue(c, *s->value, target, depth));
    } else {
      BASE_RETURN_IF_ERROR(RunSkip(c, *s->skip, depth));
    }
  }
  return fields.End();
}

// Skipped values may nest far deeper than filled ones (kMaxValueDepth), too deep for a native
// frame per level: the records, lists, arrays and maps open around the part being skipped are
// kept on a stack of their own.
base::Status RunSkip(ReadContext& c, const SkipOp& first, int depth) {
  MessageCursor& m = c.message();
  std::vector<std::variant<FieldWalk, SkipParts>> open;
  const SkipOp* op = &first;
  for (;;) {
    if (op != nullptr) {
      switch (op->code) {
        case SkipOp::Code::kUnsigned:
          BASE_RETURN_IF_ERROR(m.SkipUnsigned());
          break;
        case SkipOp::Code::kTwoUnsigned:
          BASE_RETURN_IF_ERROR(m.SkipTwoUnsigned());
          break;
        case SkipOp::Code::kCounted:
          BASE_RETURN_IF_ERROR(m.SkipCounted());
          break;
        case SkipOp::Code::kSelfEncoded: {
          std::span<const uint8_t> ignored;
          BASE_RETURN_IF_ERROR(TakeCounted(m, &ignored));
          break;
        }
        case SkipOp::Code::kOpenValue:
          return ReaderOutOfOrder();  // only in the suspending runner
        case SkipOp::Code::kRecord:
          BASE_RETURN_IF_ERROR(Descend(&depth, /*skipping=*/true));
          open.emplace_back(std::in_place_type<FieldWalk>, *op->record->reader, true);
          break;
        case SkipOp::Code::kArray:
        case SkipOp::Code::kSlice:
        case SkipOp::Code::kMap: {
          SkipParts parts;
          BASE_RETURN_IF_ERROR(parts.Begin(m, *op, &depth));
          open.emplace_back(std::move(parts));
          break;
        }
      }
    }
    if (open.empty()) return base::Status();
    // The next part of the innermost open value, or its end.
    if (auto* fields = std::get_if<FieldWalk>(&open.back())) {
      if (const FieldStep* s = fields->Next(m)) {
        op = s->skip;  // every step of a SkipReader skips
        continue;
      }
      BASE_RETURN_IF_ERROR(fields->End());
    } else {
      SkipParts& parts = std::get<SkipParts>(open.back());
      if ((op = parts.Next(m)) != nullptr) continue;
      BASE_RETURN_IF_ERROR(parts.End());
    }
    open.pop_back();
    --depth;
    op = nullptr;
  }
}

base::Status RunValue(ReadContext& c, const ValueOp& op, void* target, int depth) {
  MessageCursor& m = c.message();
  if (IsLeafKind(op.kind))
    return m.ReadBasic(op.kind, target,
                       op.range_text ? std::string_view(*op.range_text) : std::string_view(),
                       op.type->name);
  switch (op.kind) {
    case Kind::kPointer:
      return RunValue(c, *op.elem, op.type->ensure(target), depth);
    case Kind::kRecord:
      return ReadRecord(c, *op.record->reader, target, depth, /*skipping=*/false);
    case Kind::kSelfEncoded: {
      std::span<const uint8_t> bytes;
      BASE_RETURN_IF_ERROR(TakeCounted(m, &bytes));
      return op.type->decode(bytes, target);
    }
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap: {
      ValueParts parts;
      BASE_RETURN_IF_ERROR(parts.Begin(m, op, target, &depth));
      void* into;
      while (const ValueOp* part = parts.Next(m, &into)) {
        BASE_RETURN_IF_ERROR(RunValue(c, *part, into, depth));
      }
      return parts.End();
    }
    default:
      return ReaderOutOfOrder();  // open values only in the suspending runner
  }
}

// ---- The suspending runner: values that can reach a skipped open value, whose concrete type
// may be described in later messages. Each level waits for what it runs and resumes where it
// stopped. (A wait is never written inside a conditional expression: g++ 12 miscompiles it.) ----

asio::awaitable<base::Status> RunSkipAsync(ReadContext& c, const SkipOp& op, int depth);
asio::awaitable<base::Status> RunValueAsync(ReadContext& c, const ValueOp& op, void* target,
                                            int depth);

asio::awaitable<base::Status> ReadRecordAsync(ReadContext& c, const ValueReader& r, void* record,
                                              int depth, bool skipping) {
  if (!r.can_suspend) co_return ReadRecord(c, r, record, depth, skipping);
  BASE_CO_RETURN_IF_ERROR(Descend(&depth, skipping));
  MessageCursor& m = c.message();  // its message may change at every wait
  FieldWalk fields(r, skipping);
  while (const FieldStep* s = fields.Next(m)) {
    if (s->value) {
      BASE_CO_RETURN_IF_ERROR(co_await RunValueAsync(c, *s->value, s->field(record), depth));
    } else {
      BASE_CO_RETURN_IF_ERROR(co_await RunSkipAsync(c, *s->skip, depth));
    }
  }
  co_return fields.End();
}

asio::awaitable<base::Status> SkipOpenValue(ReadContext& c) {
  MessageCursor& m = c.message();
  int64_t n;
  bool fits;
  BASE_CO_RETURN_IF_ERROR(m.ReadLength(&n, &fits));
  if (!fits)
    co_return base::Status::StreamError("bad interface encoding: name too large for buffer");
  m.Drop(static_cast<size_t>(n));
  if (n == 0) co_return base::Status();  // an open value that holds nothing
  TypeId id;
  BASE_CO_RETURN_IF_ERROR(co_await c.OpenValueTypeId(&id));
  BASE_CO_RETURN_IF_ERROR(m.ReadLength(&n, &fits));
  if (!fits) {
    co_return base::Status::StreamError("bad interface encoding: data length too large for buffer");
  }
  m.Drop(static_cast<size_t>(n));
  co_return base::Status();
}

asio::awaitable<base::Status> RunSkipAsync(ReadContext& c, const SkipOp& op, int depth) {
  if (!op.can_suspend) co_return RunSkip(c, op, depth);
  MessageCursor& m = c.message();
  switch (op.code) {
    case SkipOp::Code::kOpenValue:
      co_return co_await SkipOpenValue(c);
    case SkipOp::Code::kRecord:
      co_return co_await ReadRecordAsync(c, *op.record->reader, nullptr, depth, true);
    case SkipOp::Code::kArray:
    case SkipOp::Code::kSlice:
    case SkipOp::Code::kMap: {
      SkipParts parts;
      BASE_CO_RETURN_IF_ERROR(parts.Begin(m, op, &depth));
      while (const SkipOp* part = parts.Next(m)) {
        BASE_CO_RETURN_IF_ERROR(co_await RunSkipAsync(c, *part, depth));
      }
      co_return parts.End();
    }
    default:
      co_return RunSkip(c, op, depth);
  }
}

asio::awaitable<base::Status> RunValueAsync(ReadContext& c, const ValueOp& op, void* target,
                                            int depth) {
  if (!op.can_suspend) co_return RunValue(c, op, target, depth);
  MessageCursor& m = c.message();
  switch (op.kind) {
    case Kind::kOpenValue:
      // Nothing local can hold an open value's concrete type: it is consumed.
      co_return co_await RunSkipAsync(c, *op.skip, depth);
    case Kind::kPointer:
      co_return co_await RunValueAsync(c, *op.elem, op.type->ensure(target), depth);
    case Kind::kRecord:
      co_return co_await ReadRecordAsync(c, *op.record->reader, target, depth, false);
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap: {
      ValueParts parts;
      BASE_CO_RETURN_IF_ERROR(parts.Begin(m, op, target, &depth));
      void* into;
      while (const ValueOp* part = parts.Next(m, &into)) {
        BASE_CO_RETURN_IF_ERROR(co_await RunValueAsync(c, *part, into, depth));
      }
      co_return parts.End();
    }
    default:
      co_return RunValue(c, op, target, depth);
  }
}

}  // namespace

// ---- Entry points ----

base::Status ReadRecordValue(ReadContext& ctx, const ValueReader& r, void* record) {
  return ReadRecord(ctx, r, record, 0, /*skipping=*/false);
}

base::Status SkipRecordValue(ReadContext& ctx, const SkipReader& r) {
  return ReadRecord(ctx, r, nullptr, 0, /*skipping=*/true);
}

base::Status ReadSingleValue(ReadContext& ctx, const ValueReader& r, void* target) {
  MessageCursor& m = ctx.message();
  BASE_RETURN_IF_ERROR(SingletonDelta(m));
  const FieldStep& s = r.steps.front();
  if (s.value && TakeShortLeaf(m, *s.value, target)) return base::Status();
  return s.value ? RunValue(ctx, *s.value, target, 0) : RunSkip(ctx, *s.skip, 0);
}

base::Status SkipSingleValue(ReadContext& ctx, const SkipReader& r) {
  return ReadSingleValue(ctx, r, nullptr);
}

asio::awaitable<base::Status> ReadRecordValueAsync(ReadContext& ctx, const ValueReader& r,
                                                   void* record) {
  return ReadRecordAsync(ctx, r, record, 0, /*skipping=*/false);
}

asio::awaitable<base::Status> SkipRecordValueAsync(ReadContext& ctx, const SkipReader& r) {
  return ReadRecordAsync(ctx, r, nullptr, 0, /*skipping=*/true);
}

asio::awaitable<base::Status> ReadSingleValueAsync(ReadContext& ctx, const ValueReader& r,
                                                   void* target) {
  BASE_CO_RETURN_IF_ERROR(SingletonDelta(ctx.message()));
  const FieldStep& s = r.steps.front();
  if (s.value) co_return co_await RunValueAsync(ctx, *s.value, target, 0);
  co_return co_await RunSkipAsync(ctx, *s.skip, 0);
}

asio::awaitable<base::Status> SkipSingleValueAsync(ReadContext& ctx, const SkipReader& r) {
  return ReadSingleValueAsync(ctx, r, nullptr);
}

}  // namespace stream
