/*
 * Stores each message as a fixed-size entry that points into shared storage: content bytes in
 * blocks_, the sender in users_, the zone in zones_. Append fills these, and the readers follow an
 * entry's indexes back. A message from the wire goes through AppendScratch, which hands out
 * scratch_ to be filled; the next append, read of a message, size() or move puts it through
 * Append. The first such look therefore changes the log, even through a const method.
 */
#include "chat/client/message_log.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace chat::client {
namespace {

// Contents go into blocks of this size; a larger one gets a block of its own.
constexpr size_t kBlockSize = 1 << 20;

}  // namespace

MessageLog::MessageLog(MessageLog&& other) noexcept { *this = std::move(other); }

MessageLog& MessageLog::operator=(MessageLog&& other) noexcept {
  // scratch_ itself is not moved, so a message still pending there must become an entry first or
  // it would be lost.
  other.Seal();
  pages_ = std::move(other.pages_);
  count_ = other.count_;
  blocks_ = std::move(other.blocks_);
  users_ = std::move(other.users_);
  // The keys are views of strings that users_ holds on the heap; the strings keep their addresses
  // in the move, so the views stay valid.
  user_index_ = std::move(other.user_index_);
  zones_ = std::move(other.zones_);
  scratch_pending_ = false;
  // count_ was only copied; without this, `other` would still report messages whose pages are
  // gone.
  other.Clear();
  return *this;
}

void MessageLog::Append(std::string_view user_id, std::string_view content,
                        const stream::Timestamp& timestamp) {
  Seal();
  // Only the last block is tried. A 3 MiB content gets a block of exactly that size, so the next
  // non-empty content opens a new one, while an empty content still fits in the full block.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < content.size()) {
    Block b;
    b.capacity = std::max(kBlockSize, content.size());
    b.bytes.reset(new char[b.capacity]);
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  if (!content.empty()) std::memcpy(b.bytes.get() + b.used, content.data(), content.size());
  // True when count_ is a multiple of kPage: message 0 opens the first page, message 65,536 the
  // second, at slot 0.
  if ((count_ & (kPage - 1)) == 0) pages_.push_back(std::make_unique_for_overwrite<Entry[]>(kPage));
  pages_.back()[count_ & (kPage - 1)] = Entry{timestamp.seconds,
                                              static_cast<uint32_t>(timestamp.nanos),
                                              UserIndex(user_id),
                                              static_cast<uint32_t>(blocks_.size() - 1),
                                              static_cast<uint32_t>(b.used),
                                              static_cast<uint32_t>(content.size()),
                                              ZoneIndex(timestamp.zone)};
  ++count_;
  b.used += content.size();
}

void MessageLog::Clear() {
  pages_.clear();
  count_ = 0;
  blocks_.clear();
  users_.clear();
  user_index_.clear();
  zones_.clear();
  // Drops a message still being read, so it cannot turn up in the emptied log.
  scratch_pending_ = false;
}

std::string_view MessageLog::UserID(size_t i) const {
  Seal();
  return *users_[EntryAt(i).user];
}

std::string_view MessageLog::Content(size_t i) const {
  Seal();
  const Entry& e = EntryAt(i);
  return {blocks_[e.block].bytes.get() + e.offset, e.size};
}

stream::Timestamp MessageLog::Timestamp(size_t i) const {
  Seal();
  const Entry& e = EntryAt(i);
  return stream::Timestamp{e.seconds, e.nanos, zones_[e.zone]};
}

Message MessageLog::At(size_t i) const {
  return Message{std::string(UserID(i)), std::string(Content(i)), Timestamp(i)};
}

bool MessageLog::Same(size_t i, const Message& m, bool ignore_time) const {
  return UserID(i) == m.UserID && Content(i) == m.Content &&
         (ignore_time || Timestamp(i) == m.Timestamp);
}

bool MessageLog::Same(size_t i, const MessageLog& other, size_t j, bool ignore_time) const {
  return UserID(i) == other.UserID(j) && Content(i) == other.Content(j) &&
         (ignore_time || Timestamp(i) == other.Timestamp(j));
}

size_t MessageLog::MemoryUsed() const {
  // Pages and blocks count in full however little they hold: one short message already gives a 2
  // MiB page and a 1 MiB block. The index table and the zones are left out.
  size_t n = pages_.size() * kPage * sizeof(Entry);
  for (const Block& b : blocks_) n += b.capacity;
  for (const auto& u : users_) n += sizeof(std::string) + u->capacity();
  return n;
}

void MessageLog::SealNow() {
  if (!scratch_pending_) return;
  // Cleared before the call because Append seals first; with the flag still set the two would call
  // each other without end.
  scratch_pending_ = false;
  Append(scratch_.UserID, scratch_.Content, scratch_.Timestamp);
}

// Returns the same object on every call, so the caller must finish one message before asking for
// the next. The fields are reset so that none keeps the previous message's value.
void* MessageLog::AppendScratch(void* p) {
  auto* log = static_cast<MessageLog*>(p);
  log->SealNow();
  log->scratch_.UserID.clear();
  log->scratch_.Content.clear();
  log->scratch_.Timestamp = {};
  log->scratch_pending_ = true;
  return &log->scratch_;
}

uint32_t MessageLog::UserIndex(std::string_view user_id) {
  auto it = user_index_.find(user_id);
  if (it != user_index_.end()) return it->second;
  users_.push_back(std::make_unique<const std::string>(user_id));
  auto index = static_cast<uint32_t>(users_.size() - 1);
  // The key views the stored copy, not the caller's bytes, which may be gone or overwritten by the
  // next message.
  user_index_.emplace(*users_.back(), index);
  return index;
}

uint16_t MessageLog::ZoneIndex(const stream::Zone& zone) {
  // Nearly always one zone, the server's; a few at most.
  for (size_t i = 0; i < zones_.size(); ++i) {
    if (zones_[i] == zone) return static_cast<uint16_t>(i);
  }
  if (zones_.size() == 0xffff) return 0;  // beyond any real room: shown in the first zone
  zones_.push_back(zone);
  return static_cast<uint16_t>(zones_.size() - 1);
}

const stream::TypeInfo& MessageLog::StreamType() {
  static const stream::TypeInfo info = [] {
    stream::TypeInfo t =
        stream::internal::Leaf<MessageLog>(stream::Kind::kList, "std::vector<chat::Message>");
    t.elem = &stream::TypeOf<Message>;
    // size() seals, so the last message read is counted too.
    t.seq_size = [](const void* v) { return static_cast<const MessageLog*>(v)->size(); };
    t.list_append = &MessageLog::AppendScratch;
    t.list_reserve = [](void*, size_t) {};  // pages are added as they fill
    t.list_clear = [](void* v) { static_cast<MessageLog*>(v)->Clear(); };
    return t;
  }();
  return info;
}

}  // namespace chat::client
