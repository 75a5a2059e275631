// History: every message the room has stored, each kept once, in the form in which a list
// carries it on the wire, in append-only chunks whose bytes never move. The history, the members'
// inboxes (places in the history) and the replies being written all share these bytes, so a
// message costs its own bytes plus a few, whatever the number of members, and a reply of the
// whole history is a place and a count taken in constant time. Each message is kept in its
// element form (stream/record_element.h), written and read by the stream's own rules.
//
// Appends happen under the room lock; a reader takes a place and a count under that lock and
// walks the chunks afterwards without it: the bytes before a published place are never written
// again, and the chunk links and fill marks are read and written atomically.
//
// Example (under the room lock):
//   history.Append(Message{"ann", "hi", stream::Timestamp::Now()}, /*sender=*/7);
//   MessageList reply = history.Snapshot();  // written out after the lock is released
#ifndef SERVER_HISTORY_H_
#define SERVER_HISTORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message/message.h"
#include "chat/stream/timestamp.h"
#include "chat/stream/type_info.h"
#include "chat/stream/wire.h"

namespace chat {

namespace internal {

// A run of history bytes; its first `used` bytes are entries that never change again.
struct Chunk {
  std::atomic<Chunk*> next{nullptr};  // set once, when the chunk is full
  std::atomic<size_t> used{0};
  size_t capacity = 0;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// Owns the chunks; shared by the room and by every reply that still points into them.
class ChunkStore {
 public:
  ChunkStore();
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  const Chunk* head() const { return head_; }
  Chunk* tail() { return tail_; }
  // REQUIRES: the room lock. A new tail with room for at least `need` bytes, linked after the
  // old one.
  Chunk* AddChunk(size_t need);

 private:
  Chunk* head_;
  Chunk* tail_;
  size_t next_capacity_;
};

}  // namespace internal

// A place in the history: just before the entry numbered `index` (0 for the first).
struct HistoryPos {
  const internal::Chunk* chunk = nullptr;
  size_t offset = 0;
  uint64_t index = 0;
};

// One stored message as a reader finds it.
struct StoredEntry {
  std::span<const uint8_t> element;  // the message's bytes as a list element
  uint64_t sender = 0;               // the member that sent it, 0 for none
  bool unencodable = false;          // its timestamp has no binary form
};

namespace internal {

// An entry: the element's size and the sender's number times two plus the unencodable mark, each
// as a little-endian base-128 number, then the element's bytes.
inline uint64_t GetVarint(const uint8_t** p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *(*p)++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// The same, with the one-byte form (every short message, every early member) inline.
inline uint64_t GetShortVarint(const uint8_t** p) {
  const uint8_t b = **p;
  if (b < 0x80) {
    ++*p;
    return b;
  }
  return GetVarint(p);
}

}  // namespace internal

// Reads the entry at *pos and moves *pos past it. REQUIRES: an entry was published there.
inline StoredEntry ReadEntry(HistoryPos* pos) {
  const internal::Chunk* c = pos->chunk;
  size_t off = pos->offset;
  // An entry that did not fit behind this chunk's last one starts the next chunk; the chunk is
  // then full and linked, both published before the entry was.
  if (off >= c->used.load(std::memory_order_acquire)) {
    c = c->next.load(std::memory_order_acquire);
    off = 0;
  }
  const uint8_t* p = c->data() + off;
  const uint64_t size = internal::GetShortVarint(&p);
  const uint64_t tag = internal::GetShortVarint(&p);
  StoredEntry e{{p, static_cast<size_t>(size)}, tag >> 1, (tag & 1) != 0};
  pos->chunk = c;
  pos->offset = static_cast<size_t>(p + size - c->data());
  ++pos->index;
  return e;
}

// The reply of Join, GetMessages and GetHistory: stored messages, shared, not copied. On the wire
// it is the list of Message.
class MessageList {
 public:
  MessageList() = default;

  uint64_t size() const { return run_ ? count_ : picked_.size(); }
  bool empty() const { return size() == 0; }
  // Copies of the messages, oldest first, for callers in this process.
  std::vector<Message> ToMessages() const;

  // The list's bytes as a writer reads them; see stream::EncodedElements.
  std::unique_ptr<stream::EncodedElements> Elements() const;

  static const stream::TypeInfo& StreamType();

 private:
  friend class History;
  friend class Inbox;

  std::shared_ptr<const internal::ChunkStore> store_;  // keeps the bytes alive
  bool unencodable_ = false;                           // some message in it cannot be written
  uint64_t bytes_ = 0;                                 // of all elements
  // Either a run of `count_` entries of the history from `from_`...
  bool run_ = false;
  HistoryPos from_;
  uint64_t count_ = 0;
  // ...or the elements picked by a take from an inbox.
  std::vector<std::span<const uint8_t>> picked_;
};

class History {
 public:
  History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // REQUIRES: the room lock. Stores `m` as it is, timestamp included, as sent by the member
  // numbered `sender` (0 for the room's own notices to everyone).
  void Append(const Message& m, uint64_t sender);
  void Append(std::string_view user_id, std::string_view content,
              const stream::Timestamp& timestamp, uint64_t sender);

  // REQUIRES: the room lock (for End and Snapshot).
  uint64_t size() const { return count_; }
  HistoryPos End() const;
  // The whole history as a reply; constant time.
  MessageList Snapshot() const;

  const std::shared_ptr<internal::ChunkStore>& store() const { return store_; }

 private:
  // Puts an entry for `element` at the end.
  void Store(std::span<const uint8_t> element, uint64_t sender, bool unencodable);

  std::shared_ptr<internal::ChunkStore> store_;
  // Room reused from message to message: the element being written, and the message it is
  // written from when Append is given its fields.
  stream::ByteBuffer element_;
  Message scratch_;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;  // of all elements
  uint64_t first_unencodable_ = std::numeric_limits<uint64_t>::max();
};

}  // namespace chat

#endif  // SERVER_HISTORY_H_
