#include "chat/server/history.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "chat/stream/record_element.h"
#include "chat/stream/timestamp.h"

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

// The entry form (see ReadEntry): PutVarint writes what GetVarint reads.
size_t PutVarint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// Takes back a Message from its element form. The bytes are this process's own: reading them
// cannot fail.
Message ParseElement(std::span<const uint8_t> e) {
  Message m;
  (void)stream::ReadRecordElement(e, &m);
  return m;
}

// Above this many bytes, the room that Append keeps for the next message is given back.
constexpr size_t kKeptScratch = 4096;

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
    size_t done = TakeCurrent(dst);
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

  // Copies what is left of an element that the last read cut off; gives the bytes copied.
  size_t TakeCurrent(std::span<uint8_t> dst) {
    if (current_.empty()) return 0;
    const size_t n = std::min(current_.size(), dst.size());
    std::memcpy(dst.data(), current_.data(), n);
    current_ = current_.subspan(n);
    return n;
  }
  // Keeps the part of `element` that a read had no room for.
  void KeepRest(std::span<const uint8_t> rest) { current_ = rest; }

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

  // The whole-history reply's loop: each entry read and copied in place, without a call per
  // element.
  size_t Read(std::span<uint8_t> dst) override {
    size_t done = TakeCurrent(dst);
    uint8_t* const out = dst.data();
    while (done < dst.size() && left_ > 0) {
      --left_;
      const std::span<const uint8_t> e = ReadEntry(&at_).element;
      const size_t room = dst.size() - done;
      if (e.size() > room) {
        std::memcpy(out + done, e.data(), room);
        KeepRest(e.subspan(room));
        return dst.size();
      }
      std::memcpy(out + done, e.data(), e.size());
      done += e.size();
    }
    return done;
  }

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
  static const stream::TypeInfo info = stream::EncodedListType<MessageList, Message>(
      "std::vector<chat::Message>",
      [](const void* v) { return static_cast<size_t>(static_cast<const MessageList*>(v)->size()); },
      [](const void* v) { return static_cast<const MessageList*>(v)->Elements(); });
  return info;
}

History::History() : store_(std::make_shared<internal::ChunkStore>()) {}

void History::Append(const Message& m, uint64_t sender) {
  element_.Resize(0);
  bool unencodable = false;
  if (!stream::AppendRecordElement(m, &element_).ok()) {
    // Only a timestamp without a binary form fails. The message is kept without it: any reply
    // that holds the message fails, as writing it would, and the copies for this process read
    // it as the zero time.
    unencodable = true;
    (void)stream::AppendRecordElement(Message{m.UserID, m.Content, {}}, &element_);
  }
  Store({element_.data(), element_.size()}, sender, unencodable);
  if (element_.size() > kKeptScratch) element_.Free();
}

void History::Append(std::string_view user_id, std::string_view content,
                     const stream::Timestamp& timestamp, uint64_t sender) {
  // The strings keep their room from message to message.
  scratch_.UserID.assign(user_id);
  scratch_.Content.assign(content);
  scratch_.Timestamp = timestamp;
  Append(scratch_, sender);
  if (scratch_.UserID.capacity() > kKeptScratch) std::string().swap(scratch_.UserID);
  if (scratch_.Content.capacity() > kKeptScratch) std::string().swap(scratch_.Content);
}

void History::Store(std::span<const uint8_t> element, uint64_t sender, bool unencodable) {
  uint8_t header[20];
  size_t h = PutVarint(element.size(), header);
  h += PutVarint(sender << 1 | (unencodable ? 1 : 0), header + h);
  const size_t need = h + element.size();
  internal::Chunk* c = store_->tail();
  size_t used = c->used.load(std::memory_order_relaxed);
  if (c->capacity - used < need) {
    c = store_->AddChunk(need);
    used = 0;
  }
  uint8_t* at = c->data() + used;
  std::memcpy(at, header, h);
  std::memcpy(at + h, element.data(), element.size());
  c->used.store(used + need, std::memory_order_release);
  if (unencodable && first_unencodable_ > count_) first_unencodable_ = count_;
  ++count_;
  bytes_ += element.size();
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
