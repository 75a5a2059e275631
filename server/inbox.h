// Inbox: a member's bounded first-in-first-out queue of messages, kept as a place in the room's
// history rather than as copies. What it holds is the first kInboxCapacity messages offered to the
// member since its last take: those stored after that place, up to where the inbox was closed,
// that the member did not send itself. A message that found the inbox full is dropped for the
// member, exactly as a queue of that capacity would drop it; the history keeps it.
//
// Offering a message to every member therefore costs nothing per member: storing it in the
// history is the put. A take walks the history from the inbox's place to the end it is given.
// Any number of takers may use one inbox at once; a small lock makes each take whole, so that
// each message goes to exactly one of them, in history order.
//
// Example:
//   Inbox inbox(/*member=*/7, history.End());   // under the room lock
//   HistoryPos end = inbox.Limit(history.End()); // under the room lock
//   MessageList got = inbox.TakeAll(history.store(), end);  // without it
#ifndef SERVER_INBOX_H_
#define SERVER_INBOX_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "chat/base/mutex.h"
#include "chat/server/history.h"

namespace chat {

// The most messages a member's inbox holds; what does not fit is dropped for that member.
inline constexpr size_t kInboxCapacity = 100;

class Inbox {
 public:
  // An empty inbox for the member numbered `member` (never 0), receiving what is stored from
  // `start` on.
  Inbox(uint64_t member, HistoryPos start)
      : member_(member), next_(start), taken_to_(start.index) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  uint64_t member() const { return member_; }

  // Nothing stored from `end` on reaches this inbox: its member left or was replaced. The
  // caller names the room lock it holds, so that the compiler checks it is held.
  void Close(HistoryPos end, const base::Mutex& room_lock) REQUIRES(room_lock) { closed_at_ = end; }
  // Where what this inbox may hold ends, with the history ending at `now`. Under the room lock
  // too.
  HistoryPos Limit(HistoryPos now, const base::Mutex& room_lock) const REQUIRES(room_lock) {
    return closed_at_ ? *closed_at_ : now;
  }

  // False when a take has reached `limit` already: the inbox holds nothing up to it, and a take
  // would find so. Needs no lock; a take that runs meanwhile only moves the mark on.
  bool MayHold(HistoryPos limit) const {
    return taken_to_.load(std::memory_order_acquire) < limit.index;
  }

  // Takes everything the inbox holds up to `limit` (a place that Limit gave): the first
  // kInboxCapacity messages offered since the last take, oldest first. The rest up to `limit`
  // was dropped for this member. `store` must be the history's. Needs no room lock.
  MessageList TakeAll(const std::shared_ptr<internal::ChunkStore>& store, HistoryPos limit)
      EXCLUDES(mu_) {
    MessageList out;
    base::MutexLock lock(&mu_);
    // Nothing new, the common poll; or a take that came later got here first. An empty list
    // needs no hold on the store, whose count every connection would otherwise touch.
    if (next_.index >= limit.index) return out;
    out.store_ = store;
    HistoryPos at = next_;
    out.picked_.reserve(std::min<uint64_t>(kInboxCapacity, limit.index - at.index));
    while (at.index < limit.index && out.picked_.size() < kInboxCapacity) {
      StoredEntry e = ReadEntry(&at);
      if (e.sender == member_) continue;  // its own messages never reach a member
      out.picked_.push_back(e.element);
      out.bytes_ += e.element.size();
      out.unencodable_ = out.unencodable_ || e.unencodable;
    }
    next_ = limit;
    taken_to_.store(limit.index, std::memory_order_release);
    return out;
  }

 private:
  const uint64_t member_;
  base::Mutex mu_;                   // one take at a time
  HistoryPos next_ GUARDED_BY(mu_);  // the first entry not yet looked at
  std::atomic<uint64_t> taken_to_;   // next_.index, for MayHold
  // Written and read only under the room lock, which Close and Limit name.
  std::optional<HistoryPos> closed_at_;
};

}  // namespace chat

#endif  // SERVER_INBOX_H_
