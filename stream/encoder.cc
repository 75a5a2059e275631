#include "chat/stream/encoder.h"

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chat/stream/encode_plan.h"
#include "chat/stream/value_writer.h"
#include "chat/stream/wire.h"

namespace stream {
namespace {

// Room kept free in front of every payload for its length prefix, so that the payload is
// never moved.
constexpr size_t kRoom = kMaxUnsignedLength;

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
// atomic compare-exchange, and a writer that finds it held sleeps until it is given back. The
// state says whether anyone may sleep (2), so that giving it back wakes no one when none can.
class WriteLock {
 public:
  void lock() {
    int free = 0;
    if (held_.compare_exchange_strong(free, 1, std::memory_order_acquire)) return;
    while (held_.exchange(2, std::memory_order_acquire) != 0) {
      held_.wait(2, std::memory_order_relaxed);
    }
  }
  void unlock() {
    if (held_.exchange(0, std::memory_order_release) == 2) held_.notify_one();
  }

 private:
  // 0: free; 1: held; 2: held, and a writer may be waiting.
  std::atomic<int> held_{0};
};

// A message buffer up to this size stays with its thread between writes.
constexpr size_t kKeptScratch = 64 * 1024;

// The thread's message buffer, lent to one WriteValue at a time: a stream holds none between
// writes, and a busy thread makes none per message. A write inside another write's destination
// finds the loan out and makes its own.
ByteBuffer& ThreadScratch() {
  thread_local ByteBuffer scratch;
  return scratch;
}

class ScratchLoan {
 public:
  explicit ScratchLoan(ByteBuffer* buf) : buf_(buf) { buf_->Swap(ThreadScratch()); }
  ~ScratchLoan() {
    ByteBuffer& scratch = ThreadScratch();
    if (scratch.capacity() == 0 && buf_->capacity() <= kKeptScratch) scratch.Swap(*buf_);
    buf_->Free();
  }
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;

 private:
  ByteBuffer* buf_;
};

const EncodePlan& DescriptorPlan() {
  static const EncodePlan& plan = PlanFor(TypeOf<TypeDescriptor>());
  return plan;
}

}  // namespace

class StreamEncoder::Impl {
 public:
  Impl(Destination* dest, TypeRegistry* registry, uint64_t limit)
      : dest_(dest), registry_(registry), limit_(limit) {}

  base::Status WriteValue(const void* value, const TypeInfo& type) {
    if (value == nullptr) return NilValue();
    std::lock_guard lock(mu_);
    ScratchLoan loan(&buf_);
    return WriteOne(value, type);
  }

  base::Status WriteValues(const void* first, const TypeInfo& first_type, const void* second,
                           const TypeInfo& second_type, bool* second_failed) {
    *second_failed = false;
    if (first == nullptr) return NilValue();
    std::lock_guard lock(mu_);
    ScratchLoan loan(&buf_);
    // The messages of the first value wait in the buffer for the next message written.
    hold_ = true;
    base::Status s = WriteOne(first, first_type);
    hold_ = false;
    if (s.ok()) {
      s = second == nullptr ? NilValue() : WriteOne(second, second_type);
      *second_failed = !s.ok();
    }
    // What waits still goes when nothing took it along.
    if (held_ > 0) {
      base::Status w = dest_->Write({buf_.data() + held_at_, held_});
      held_at_ = held_ = 0;
      if (s.ok()) s = std::move(w);
    }
    return s;
  }

  void ReleaseBuffer() {
    std::lock_guard lock(mu_);
    buf_.Free();
  }

 private:
  static base::Status NilValue() { return base::Status::StreamError("cannot encode nil value"); }

  base::Status WriteOne(const void* value, const TypeInfo& type) {
    base::Status error;
    error_ = &error;
    base::Status s = WriteValueLocked(value, type);
    error_ = nullptr;
    return s;
  }

  // Where the payload under construction starts: behind the messages held and the free room.
  size_t Front() const { return held_at_ + held_ + kRoom; }

  // Moves the messages held up against `start`, where the next message begins, and gives where
  // they begin now; they are short (a response header).
  uint8_t* JoinHeld(uint8_t* start) {
    if (held_ == 0) return start;
    std::memmove(start - held_, buf_.data() + held_at_, held_);
    return start - held_;
  }
  base::Status WriteValueLocked(const void* value, const TypeInfo& type) {
    const TypeInfo* t = &type;
    while (t->kind == Kind::kPointer) {
      value = t->deref(value);
      if (value == nullptr) return NilValue();
      t = &t->Elem();
    }
    buf_.Resize(Front());  // the buffer is lent anew to each write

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
    ValueWriter writer(&buf_, error_);
    if (plan.kind == Kind::kRecord) {
      if (!writer.Record(plan, value)) return std::move(*error_);
    } else {
      buf_.Push(0);  // the delta of the one field of an implied record
      if (!writer.Value(plan, value)) return std::move(*error_);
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
      ValueWriter::ReadAll(elems.get(), buf_.end(), size);
      buf_.Advance(size);
      WriteMessage();
      return std::move(*error_);
    }
    const uint64_t head = buf_.size() - Front();
    if (head + size >= limit_) {
      buf_.Resize(Front());
      return base::Status::StreamError("encoder: message too big");
    }
    uint8_t prefix[kMaxUnsignedLength];
    const size_t n = EncodeUnsigned(head + size, prefix);
    uint8_t* start = buf_.data() + Front() - n;
    std::memcpy(start, prefix, n);
    const size_t joined = held_ + n + head;
    start = JoinHeld(start);
    held_at_ = held_ = 0;
    base::Status s = dest_->WriteStreamed({start, joined}, std::move(elems));
    buf_.Resize(kRoom);
    return s;
  }

 private:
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
    buf_.Resize(Front());
    PutSigned(&buf_, -static_cast<int64_t>(entry->id));
    if (!ValueWriter(&buf_, error_).Record(DescriptorPlan(), entry->descriptor.get()) ||
        !WriteMessage()) {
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

  // Frames the payload behind the free room and hands it to the destination in one write,
  // together with the messages held before it; or, while hold_ is set, holds it too.
  bool WriteMessage() {
    const uint64_t payload = buf_.size() - Front();
    if (payload >= limit_) {
      buf_.Resize(Front());
      Record(base::Status::StreamError("encoder: message too big"));
      return false;
    }
    uint8_t prefix[kMaxUnsignedLength];
    const size_t n = EncodeUnsigned(payload, prefix);
    uint8_t* start = buf_.data() + Front() - n;
    for (size_t i = 0; i < n; ++i) start[i] = prefix[i];  // a byte or two: no call
    if (hold_) {
      // Held where it is; a message held behind another (after descriptors) joins it.
      if (held_ == 0) {
        held_at_ = static_cast<size_t>(start - buf_.data());
      } else {
        std::memmove(buf_.data() + held_at_ + held_, start, n + payload);
      }
      held_ += n + payload;
      buf_.Resize(Front());
      return true;
    }
    const size_t joined = held_ + n + payload;
    start = JoinHeld(start);
    held_at_ = held_ = 0;
    base::Status s = dest_->Write({start, joined});
    buf_.Resize(kRoom);
    if (!s.ok()) {
      Record(std::move(s));
      return false;
    }
    return true;
  }

  Destination* const dest_;
  TypeRegistry* const registry_;
  const uint64_t limit_;  // a payload of this size or more is never written

  WriteLock mu_;  // held for one whole WriteValue
  // The registry's ids whose descriptors this stream has carried: those below 128 here, the
  // rest in a list made when needed.
  uint64_t sent_[2] = {};
  std::unique_ptr<std::vector<uint64_t>> sent_more_;
  Recent recent_[2] = {};
  // The messages held (held_ bytes from held_at_), kRoom free bytes, then the payload under
  // construction. The thread's buffer, lent for one write, and empty between writes.
  ByteBuffer buf_;
  size_t held_at_ = 0;  // where the messages held begin
  size_t held_ = 0;
  bool hold_ = false;              // a finished message waits for the next one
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

StreamEncoder::StreamEncoder(Destination* dest, TypeRegistry* registry, uint64_t message_limit)
    : impl_(std::make_unique<Impl>(dest, registry, message_limit)) {}

StreamEncoder::~StreamEncoder() = default;

base::Status StreamEncoder::WriteValue(const void* value, const TypeInfo& type) {
  return impl_->WriteValue(value, type);
}

base::Status StreamEncoder::WriteValues(const void* first, const TypeInfo& first_type,
                                        const void* second, const TypeInfo& second_type,
                                        bool* second_failed) {
  return impl_->WriteValues(first, first_type, second, second_type, second_failed);
}

void StreamEncoder::ReleaseBuffer() { impl_->ReleaseBuffer(); }

}  // namespace stream
