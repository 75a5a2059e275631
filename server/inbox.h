// Inbox: a member's bounded first-in-first-out queue of messages. Put and take never wait, and
// any number of putters and takers may use one inbox at once: a small lock guards the queue for
// the moment of one put or take.
//
// Example:
//   Inbox inbox;
//   if (!inbox.TryPut(m)) { /* full: the member does not get m */ }
//   Message next;
//   while (inbox.TryTake(&next)) { ... }
#ifndef SERVER_INBOX_H_
#define SERVER_INBOX_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "server/message.h"

namespace chat {

// The most messages a member's inbox holds; what does not fit is dropped for that member.
inline constexpr size_t kInboxCapacity = 100;

class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Stores a copy of `m` at the back, or gives false when the inbox already holds its capacity.
  bool TryPut(const Message& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= kInboxCapacity) return false;
    queue_.push_back(m);
    return true;
  }

  // Moves the oldest message into *out, or gives false when the inbox is empty.
  bool TryTake(Message* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return false;
    *out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Message> queue_;
};

}  // namespace chat

#endif  // SERVER_INBOX_H_
