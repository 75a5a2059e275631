#include "chat/stream/decoder.h"

#include <algorithm>
#include <cstring>

#include "chat/base/buffer_pool.h"
#include "chat/stream/message_cursor.h"
#include "chat/stream/readers.h"
#include "chat/stream/type_descriptor.h"

namespace stream {
namespace {

// A body's room grows with the bytes that have come: doubling from the read buffer's size up to
// this, then in pieces of this size (or half of what came, when that is more).
constexpr size_t kBodyPiece = 10 * 1024 * 1024;

// A body this large is much memory to have held.
constexpr size_t kMuchBody = 1024 * 1024;

// The framing of every message: its length in the unsigned form, then that many body bytes.
base::Status LengthOutOfRange() {
  return base::Status::StreamError("encoded unsigned integer out of range");
}
base::Status InvalidLength() { return base::Status::Error("invalid message length"); }

// The end of the stream inside a message is never a clean end.
base::Status Unexpected(base::Status s) {
  return base::IsEof(s) ? base::Status::Error(std::string(kUnexpectedEofText)) : s;
}

// The body of the current message; allocated without zeroing, since every byte is read into it.
class Body {
 public:
  uint8_t* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }
  void Free() {
    data_.reset();
    capacity_ = 0;
  }
  // Room for n bytes, keeping the first `keep`.
  void Grow(size_t n, size_t keep) {
    if (n <= capacity_) return;
    auto d = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (keep > 0) std::memcpy(d.get(), data_.get(), keep);
    data_ = std::move(d);
    capacity_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// Reads a type id's number from the message by the rules of a message length: a number cut off
// by the end of the message is an unexpected end of the stream.
base::Status ReadTypeIdNumber(MessageCursor& m, int64_t* v) {
  if (m.exhausted()) return base::EofStatus();  // an empty message: as if the stream had ended
  const ParsedUnsigned p = ParseUnsigned({m.position(), m.remaining()});
  if (p.result == ParsedUnsigned::kBadCount) {
    return base::Status::StreamError("encoded unsigned integer out of range");
  }
  if (p.result == ParsedUnsigned::kShort)
    return base::Status::Error(std::string(kUnexpectedEofText));
  m.Drop(p.length);
  *v = UnsignedToSigned(p.value);
  return base::Status();
}

// ReadTypeIdNumber without its failures, which the awaitable path reports: false when the
// number is missing or malformed.
bool TypeIdNumberNow(MessageCursor& m, int64_t* v) {
  uint64_t u;
  if (!m.TakeSmallUnsigned(&u)) {
    const ParsedUnsigned p = ParseUnsigned({m.position(), m.remaining()});
    if (p.result != ParsedUnsigned::kOk) return false;
    m.Drop(p.length);
    u = p.value;
  }
  *v = UnsignedToSigned(u);
  return true;
}

}  // namespace

class StreamDecoder::Impl final : public ReadContext {
 public:
  Impl(ByteSource* source, base::BufferPool* pool, ReaderRunner runner)
      : ReadContext(runner), source_(source), pool_(pool) {}
  ~Impl() override { ReleaseBuffer(); }

  // Only the connection's reading task calls the decoder, one call after another, so calls never
  // overlap and need no lock of their own.
  asio::awaitable<base::Status> ReadValue(void* target, const TypeInfo& type) {
    if (overrun()) co_return OverrunStatus();  // past the bound, every call fails alike
    message().Reset({});                       // what followed the previous value is dropped
    TypeId id;
    base::Status s = co_await TypeSequence(/*open_value=*/false, &id);
    const ValueReader* r = nullptr;
    Target t;
    if (s.ok()) s = GetValueReader(type, id, &r);
    if (s.ok()) s = Locate(target, type, id, *r, &t);
    if (s.ok()) {
      if (!r->can_suspend) {
        s = ReadLocated(*r, t);
      } else if (t.record) {
        s = co_await ReadRecordValueAsync(*this, *r, t.base);
      } else {
        s = co_await ReadSingleValueAsync(*this, *r, t.base);
      }
    }
    EndRead();
    co_return s;
  }

  StreamDecoder::Now ReadValueNow(void* target, const TypeInfo& type, base::Status* status) {
    using Now = StreamDecoder::Now;
    if (overrun()) return Now::kAwait;  // the awaitable call gives the failure
    // The first message must be whole in the buffer and hold a value, not a descriptor.
    const uint8_t* p = buffer_ ? buffer_->bytes + begin_ : nullptr;
    const ParsedUnsigned len = ParseUnsigned({p, static_cast<size_t>(end_ - begin_)});
    if (len.result == ParsedUnsigned::kShort) return Now::kNeedBytes;
    if (len.result != ParsedUnsigned::kOk) return Now::kAwait;
    const size_t head = len.length;
    const uint64_t length = len.value;
    if (length > base::kBufferSize - head) return Now::kAwait;  // also every invalid length
    const size_t have = end_ - begin_;
    if (have < head + length) return Now::kNeedBytes;

    MessageCursor body({p + head, static_cast<size_t>(length)});
    int64_t v;
    if (!TypeIdNumberNow(body, &v)) return Now::kAwait;
    const auto id = static_cast<TypeId>(static_cast<uint32_t>(v));
    if (id < 0) return Now::kAwait;
    const ValueReader* r;
    base::Status s = GetValueReader(type, id, &r);
    if (s.ok() && r->can_suspend) return Now::kAwait;  // the reader stays built for it

    // From here the value is read as ReadValue would: the message is consumed whatever happens.
    Target t;
    if (s.ok()) s = Locate(target, type, id, *r, &t);
    if (s.ok()) {
      message() = body;
      s = ReadLocated(*r, t);
    }
    message().Reset({});
    Consume(head + static_cast<size_t>(length));
    Settle();
    *status = std::move(s);
    return Now::kDone;
  }

  std::span<uint8_t> Space() {
    if (!buffer_) {
      buffer_ =
          pool_ ? pool_->Acquire() : std::make_unique_for_overwrite<base::BufferPool::Block>();
      begin_ = end_ = 0;
    } else if (begin_ > 0) {
      std::memmove(buffer_->bytes, buffer_->bytes + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {buffer_->bytes + end_, base::kBufferSize - end_};
  }

  void Add(size_t n) {
    end_ += static_cast<uint32_t>(n);
    if (begin_ == end_ && pool_) ReleaseBuffer();
  }

  size_t buffered() const { return end_ - begin_; }

  bool HeldMuch() const { return held_much(); }

  asio::awaitable<base::Status> SkipValue() {
    if (overrun()) co_return OverrunStatus();
    message().Reset({});
    TypeId id;
    base::Status s = co_await TypeSequence(/*open_value=*/false, &id);
    const SkipReader* r = nullptr;
    if (s.ok()) s = GetSkipReader(id, &r);
    if (s.ok()) {
      const TypeDescriptor* d = Received(id);
      const bool record = d && d->StructDef;
      // Kept apart from the waits: a wait inside a conditional expression is miscompiled.
      if (!r->can_suspend) {
        s = record ? SkipRecordValue(*this, *r) : SkipSingleValue(*this, *r);
      } else if (record) {
        s = co_await SkipRecordValueAsync(*this, *r);
      } else {
        s = co_await SkipSingleValueAsync(*this, *r);
      }
    }
    EndRead();
    co_return s;
  }

  asio::awaitable<base::Status> OpenValueTypeId(TypeId* id) override {
    return TypeSequence(/*open_value=*/true, id);
  }

 private:
  // After a value read by the awaitable path: the rest of its message is dropped, so its body
  // goes, and the tables may be shared.
  void EndRead() {
    message().Reset({});
    body_.Free();
    if (overrun()) {
      DropTables();  // they are never used again
      return;
    }
    Settle();
  }

  // Where a value goes: the base of the target past its optional references.
  struct Target {
    void* base = nullptr;
    bool record = false;  // a record that is not self-encoded
  };

  // Follows the target's references down to its base value, creating what is missing, and
  // refuses a record reader that would fill no field of a record that has some.
  [[gnu::always_inline]] base::Status Locate(void* target, const TypeInfo& type, TypeId id,
                                             const ValueReader& r, Target* t) {
    void* base = target;
    const TypeInfo* bt = &type;
    while (bt->kind == Kind::kPointer) {
      base = bt->ensure(base);
      bt = &bt->Elem();
    }
    t->base = base;
    t->record = bt->kind == Kind::kRecord;
    if (t->record && r.filling == 0 && !bt->fields.empty()) return NoFieldMatched(*bt, id);
    return base::Status();
  }

  base::Status NoFieldMatched(const TypeInfo& record, TypeId id) const {
    const TypeDescriptor* d = Received(id);
    if (d && d->StructDef && !d->StructDef->Fields.empty()) {
      return base::Status::StreamError("type mismatch: no fields matched compiling decoder for " +
                                       record.plain_name);
    }
    return base::Status();
  }

  // REQUIRES: !r.can_suspend.
  base::Status ReadLocated(const ValueReader& r, const Target& t) {
    return t.record ? ReadRecordValue(*this, r, t.base) : ReadSingleValue(*this, r, t.base);
  }

  // Takes in the descriptors in front of a value and gives the value's type id. For an open
  // value, descriptors may share the current message with what follows them, each then followed
  // by a byte count that is dropped.
  asio::awaitable<base::Status> TypeSequence(bool open_value, TypeId* id) {
    MessageCursor& m = message();
    bool described = false;
    for (;;) {
      if (m.exhausted()) {
        base::Status s = co_await ReadMessage();
        if (!s.ok()) co_return described ? Unexpected(std::move(s)) : s;
      }
      int64_t v;
      BASE_CO_RETURN_IF_ERROR(ReadTypeIdNumber(m, &v));
      const auto t = static_cast<TypeId>(static_cast<uint32_t>(v));  // the low 32 bits
      if (t >= 0) {
        *id = t;
        co_return base::Status();
      }
      // Negated in 32 bits: the lowest id stays negative and is refused like any id below 64.
      const auto n = static_cast<TypeId>(0u - static_cast<uint32_t>(t));
      BASE_CO_RETURN_IF_ERROR(ReceiveDescriptor(n));
      if (!m.exhausted()) {
        if (!open_value) co_return base::Status::Error("extra data in buffer");
        BASE_CO_RETURN_IF_ERROR(m.SkipUnsigned());
      }
      described = true;
    }
  }

  // Reads the next message from the connection and makes it the current message.
  asio::awaitable<base::Status> ReadMessage() {
    message().Reset({});
    // About to wait for the connection: an idle decoder keeps no body.
    if (begin_ == end_) body_.Free();

    if (begin_ == end_) BASE_CO_RETURN_IF_ERROR(co_await Fill());
    // The length is read where it lies; only one cut by the end of the buffer is gathered.
    ParsedUnsigned len = ParseUnsigned({buffer_->bytes + begin_, buffered()}, kMaxByteCount - 1);
    if (len.result != ParsedUnsigned::kShort) {
      Consume(len.length);
    } else {
      uint8_t head[kMaxUnsignedLength];
      size_t have = 0;
      while (have < len.length) {
        if (begin_ == end_) BASE_CO_RETURN_IF_ERROR(Unexpected(co_await Fill()));
        const size_t k = std::min(len.length - have, buffered());
        std::memcpy(head + have, buffer_->bytes + begin_, k);
        Consume(k);
        have += k;
      }
      len = ParseUnsigned({head, have}, kMaxByteCount - 1);  // whole now: its first byte told
    }
    if (len.result == ParsedUnsigned::kBadCount) co_return LengthOutOfRange();
    if (len.result == ParsedUnsigned::kTooLarge) co_return InvalidLength();

    const auto size = static_cast<size_t>(len.value);
    // Room for what has come, and no more: a length alone is only a claim. The room doubles as
    // the bytes arrive, then grows by pieces (or by half, when that is more).
    body_.Grow(std::min(size, std::max(base::kBufferSize, buffered())), 0);
    size_t got = 0;
    while (got < size) {
      if (got == body_.capacity()) {
        const size_t more = got < kBodyPiece ? got : std::max(kBodyPiece, got / 2);
        body_.Grow(std::min(size, got + more), got);
        if (body_.capacity() >= kMuchBody) NoteHeldMuch();
      }
      const size_t room = std::min(body_.capacity(), size) - got;
      if (begin_ < end_) {
        const size_t k = std::min(room, buffered());
        std::memcpy(body_.data() + got, buffer_->bytes + begin_, k);
        Consume(k);
        got += k;
      } else if (room >= base::kBufferSize) {
        // Large reads bypass the read buffer, as the buffer would only be copied out again.
        ReadResult r = co_await source_->ReadSome({body_.data() + got, room});
        if (!r.status.ok()) co_return Unexpected(std::move(r.status));
        if (r.n == 0) co_return base::Status::Error(std::string(kUnexpectedEofText));
        got += std::min(r.n, room);
      } else {
        BASE_CO_RETURN_IF_ERROR(Unexpected(co_await Fill()));
      }
    }
    message().Reset({body_.data(), size});
    co_return base::Status();
  }

  // REQUIRES: the read buffer is drained. Refills it with at least one byte.
  asio::awaitable<base::Status> Fill() {
    if (pool_) {
      // Wait holding no buffer, and take one only when bytes have come.
      ReleaseBuffer();
      co_await source_->WaitReadable();
      buffer_ = pool_->Acquire();
    } else if (!buffer_) {
      buffer_ = std::make_unique_for_overwrite<base::BufferPool::Block>();
    }
    ReadResult r = co_await source_->ReadSome({buffer_->bytes, base::kBufferSize});
    if (r.status.ok() && r.n == 0) r.status = base::EofStatus();
    if (!r.status.ok()) {
      if (pool_) ReleaseBuffer();
      co_return std::move(r.status);
    }
    begin_ = 0;
    end_ = static_cast<uint32_t>(std::min(r.n, base::kBufferSize));
    co_return base::Status();
  }

  void Consume(size_t n) {
    begin_ += static_cast<uint32_t>(n);
    if (begin_ == end_ && pool_) ReleaseBuffer();  // drained: back to the pool at once
  }

  void ReleaseBuffer() {
    begin_ = end_ = 0;
    if (pool_ && buffer_) pool_->Release(std::move(buffer_));
  }

  ByteSource* const source_;
  base::BufferPool* const pool_;
  std::unique_ptr<base::BufferPool::Block> buffer_;  // the read buffer; bytes [begin_, end_) unread
  // Within the 4096 bytes of the buffer.
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  Body body_;
};

StreamDecoder::StreamDecoder(ByteSource* source, base::BufferPool* pool, ReaderRunner runner)
    : impl_(std::make_unique<Impl>(source, pool, runner)) {}

StreamDecoder::~StreamDecoder() = default;

asio::awaitable<base::Status> StreamDecoder::ReadValue(void* target, const TypeInfo& type) {
  return impl_->ReadValue(target, type);
}

asio::awaitable<base::Status> StreamDecoder::SkipValue() { return impl_->SkipValue(); }

StreamDecoder::Now StreamDecoder::ReadValueNow(void* target, const TypeInfo& type,
                                               base::Status* status) {
  return impl_->ReadValueNow(target, type, status);
}

std::span<uint8_t> StreamDecoder::Space() { return impl_->Space(); }
void StreamDecoder::Add(size_t n) { impl_->Add(n); }
size_t StreamDecoder::buffered() const { return impl_->buffered(); }

bool StreamDecoder::HeldMuch() const { return impl_->HeldMuch(); }

size_t StreamDecoder::ReceivedCountForTesting() const { return impl_->received_count(); }

}  // namespace stream
