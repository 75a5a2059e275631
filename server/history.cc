#include "server/history.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "stream/timestamp.h"
#include "stream/wire.h"

namespace chat {
namespace internal {
namespace {

// Chunks start small, so that a room with a short history stays small, and grow to this.
constexpr size_t kFirstChunk = 4096 - sizeof(Chunk);
constexpr size_t kLargestChunk = (size_t{1} << 20) - sizeof(Chunk);

Chunk* NewChunk(size_t capacity) {
  void* raw = ::operator new(sizeof(Chunk) + capacity);
  Chunk* c = new (raw) Chunk;
  c->capacity = capacity;
  return c;
}

}  // namespace

ChunkStore::ChunkStore()
    : head_(NewChunk(kFirstChunk)), tail_(head_), next_capacity_(kFirstChunk) {}

ChunkStore::~ChunkStore() {
  for (Chunk* c = head_; c != nullptr;) {
    Chunk* next = c->next.load(std::memory_order_relaxed);
    c->~Chunk();
    ::operator delete(c);
    c = next;
  }
}

Chunk* ChunkStore::AddChunk(size_t need) {
  next_capacity_ = std::min(kLargestChunk, (next_capacity_ + sizeof(Chunk)) * 2 - sizeof(Chunk));
  Chunk* c = NewChunk(std::max(need, next_capacity_));
  tail_->next.store(c, std::memory_order_release);
  tail_ = c;
  return c;
}

}  // namespace internal

namespace {

// An entry: the element's size and the sender's number times two plus the unencodable mark, each
// as a little-endian base-128 number, then the element's bytes.
size_t PutVarint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

uint64_t GetVarint(const uint8_t** p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *(*p)++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// The wire's unsigned form, in an element this process wrote itself.
uint64_t GetWireUnsigned(std::span<const uint8_t> e, size_t* at) {
  const uint8_t b = e[(*at)++];
  if (b < 0x80) return b;
  uint64_t v = 0;
  for (int n = 256 - b; n > 0; --n) v = v << 8 | e[(*at)++];
  return v;
}

// Takes back a Message from its list-element form.
Message ParseElement(std::span<const uint8_t> e) {
  Message m;
  size_t at = 0;
  int64_t field = -1;
  for (;;) {
    const uint64_t delta = GetWireUnsigned(e, &at);
    if (delta == 0) break;
    field += static_cast<int64_t>(delta);
    const uint64_t n = GetWireUnsigned(e, &at);
    const char* bytes = reinterpret_cast<const char*>(e.data() + at);
    switch (field) {
      case 0:
        m.UserID.assign(bytes, n);
        break;
      case 1:
        m.Content.assign(bytes, n);
        break;
      default:
        (void)stream::DecodeTimestamp(e.subspan(at, n), &m.Timestamp);
        break;
    }
    at += n;
  }
  return m;
}

// The bytes of a list reply, read a span at a time.
class ElementSource : public stream::EncodedElements {
 public:
  ElementSource(std::shared_ptr<const internal::ChunkStore> store, uint64_t count, uint64_t bytes,
                bool unencodable)
      : store_(std::move(store)), count_(count), bytes_(bytes), unencodable_(unencodable) {}

  base::Status status() const override {
    if (unencodable_) return base::Status::Error(std::string(stream::kUnexpectedZoneOffset));
    return base::Status();
  }
  uint64_t count() const override { return count_; }
  uint64_t size() const override { return bytes_; }

  size_t Read(std::span<uint8_t> dst) override {
    size_t done = 0;
    while (done < dst.size()) {
      if (current_.empty() && !Next(&current_)) break;
      const size_t n = std::min(current_.size(), dst.size() - done);
      std::memcpy(dst.data() + done, current_.data(), n);
      current_ = current_.subspan(n);
      done += n;
    }
    return done;
  }

 protected:
  // The next element's bytes, or false after the last.
  virtual bool Next(std::span<const uint8_t>* element) = 0;

 private:
  const std::shared_ptr<const internal::ChunkStore> store_;  // the bytes stay while it lives
  const uint64_t count_;
  const uint64_t bytes_;
  const bool unencodable_;
  std::span<const uint8_t> current_;
};

class RunSource : public ElementSource {
 public:
  RunSource(std::shared_ptr<const internal::ChunkStore> store, HistoryPos from, uint64_t count,
            uint64_t bytes, bool bad)
      : ElementSource(std::move(store), count, bytes, bad), at_(from), left_(count) {}

 private:
  bool Next(std::span<const uint8_t>* element) override {
    if (left_ == 0) return false;
    --left_;
    *element = ReadEntry(&at_).element;
    return true;
  }

  HistoryPos at_;
  uint64_t left_;
};

class PickedSource : public ElementSource {
 public:
  PickedSource(std::shared_ptr<const internal::ChunkStore> store,
               std::vector<std::span<const uint8_t>> picked, uint64_t bytes, bool bad)
      : ElementSource(std::move(store), picked.size(), bytes, bad), picked_(std::move(picked)) {}

 private:
  bool Next(std::span<const uint8_t>* element) override {
    if (next_ == picked_.size()) return false;
    *element = picked_[next_++];
    return true;
  }

  std::vector<std::span<const uint8_t>> picked_;
  size_t next_ = 0;
};

}  // namespace

StoredEntry ReadEntry(HistoryPos* pos) {
  const internal::Chunk* c = pos->chunk;
  size_t off = pos->offset;
  // An entry that did not fit behind this chunk's last one starts the next chunk; the chunk is
  // then full and linked, both published before the entry was.
  if (off >= c->used.load(std::memory_order_acquire)) {
    c = c->next.load(std::memory_order_acquire);
    off = 0;
  }
  const uint8_t* p = c->data() + off;
  const uint64_t size = GetVarint(&p);
  const uint64_t tag = GetVarint(&p);
  StoredEntry e{{p, static_cast<size_t>(size)}, tag >> 1, (tag & 1) != 0};
  pos->chunk = c;
  pos->offset = static_cast<size_t>(p + size - c->data());
  ++pos->index;
  return e;
}

std::vector<Message> MessageList::ToMessages() const {
  std::vector<Message> out;
  out.reserve(size());
  if (run_) {
    HistoryPos at = from_;
    for (uint64_t i = 0; i < count_; ++i) out.push_back(ParseElement(ReadEntry(&at).element));
  } else {
    for (std::span<const uint8_t> e : picked_) out.push_back(ParseElement(e));
  }
  return out;
}

std::unique_ptr<stream::EncodedElements> MessageList::Elements() const {
  if (run_) return std::make_unique<RunSource>(store_, from_, count_, bytes_, unencodable_);
  return std::make_unique<PickedSource>(store_, picked_, bytes_, unencodable_);
}

const stream::TypeInfo& MessageList::StreamType() {
  static const stream::TypeInfo info = [] {
    stream::TypeInfo t =
        stream::internal::Leaf<MessageList>(stream::Kind::kList, "std::vector<chat::Message>");
    t.elem = &stream::TypeOf<Message>;
    t.seq_size = [](const void* v) {
      return static_cast<size_t>(static_cast<const MessageList*>(v)->size());
    };
    t.encoded_elements = [](const void* v) {
      return static_cast<const MessageList*>(v)->Elements();
    };
    return t;
  }();
  return info;
}

History::History() : store_(std::make_shared<internal::ChunkStore>()) {}

void History::Append(const Message& m, uint64_t sender) {
  Append(m.UserID, m.Content, m.Timestamp, sender);
}

void History::Append(std::string_view user_id, std::string_view content,
                     const stream::Timestamp& timestamp, uint64_t sender) {
  // The element form of a Message record: each field that is not zero behind its delta from
  // the field before (UserID 0, Content 1, Timestamp 2), then the terminator. A timestamp
  // without a binary form is left out: any reply that holds the message fails, as writing it
  // would, and the copies for this process read it as the zero time.
  uint8_t time[16];
  size_t time_size = 0;
  bool unencodable = false;
  if (!timestamp.IsZero()) {
    time_size = stream::EncodeTimestampTo(timestamp, time);
    unencodable = time_size == 0;
  }
  uint8_t user_len[stream::kMaxUnsignedLength], content_len[stream::kMaxUnsignedLength];
  const size_t user_len_size = stream::EncodeUnsigned(user_id.size(), user_len);
  const size_t content_len_size = stream::EncodeUnsigned(content.size(), content_len);
  size_t element = 1;
  if (!user_id.empty()) element += 1 + user_len_size + user_id.size();
  if (!content.empty()) element += 1 + content_len_size + content.size();
  if (time_size != 0) element += 2 + time_size;

  uint8_t header[20];
  size_t h = PutVarint(element, header);
  h += PutVarint(sender << 1 | (unencodable ? 1 : 0), header + h);
  const size_t need = h + element;
  internal::Chunk* c = store_->tail();
  size_t used = c->used.load(std::memory_order_relaxed);
  if (c->capacity - used < need) {
    c = store_->AddChunk(need);
    used = 0;
  }
  uint8_t* at = c->data() + used;
  auto put = [&at](const void* p, size_t n) {
    std::memcpy(at, p, n);
    at += n;
  };
  put(header, h);
  int last = -1;
  if (!user_id.empty()) {
    *at++ = static_cast<uint8_t>(0 - last);
    last = 0;
    put(user_len, user_len_size);
    put(user_id.data(), user_id.size());
  }
  if (!content.empty()) {
    *at++ = static_cast<uint8_t>(1 - last);
    last = 1;
    put(content_len, content_len_size);
    put(content.data(), content.size());
  }
  if (time_size != 0) {
    *at++ = static_cast<uint8_t>(2 - last);
    *at++ = static_cast<uint8_t>(time_size);
    put(time, time_size);
  }
  *at++ = 0;
  c->used.store(used + need, std::memory_order_release);
  if (unencodable && first_unencodable_ > count_) first_unencodable_ = count_;
  ++count_;
  bytes_ += element;
}

HistoryPos History::End() const {
  internal::Chunk* c = store_->tail();
  return HistoryPos{c, c->used.load(std::memory_order_relaxed), count_};
}

MessageList History::Snapshot() const {
  MessageList list;
  list.store_ = store_;
  list.run_ = true;
  list.from_ = HistoryPos{store_->head(), 0, 0};
  list.count_ = count_;
  list.bytes_ = bytes_;
  list.unencodable_ = first_unencodable_ < count_;
  return list;
}

}  // namespace chat
