// BulkSender: a thread of its own that sends the long streamed tails of replies (a whole history,
// say), so that the event loop that answers small calls is not the thread busy copying and
// sending them: a call that arrives meanwhile finds its loop waiting, not a slice into a reply.
// The tails of one sender share its thread a slice at a time, in turn.
//
// A tail's bytes go out whole and in order, or up to the socket's first failure. The sender
// touches the socket only until it has told `done`, or until Cancel has returned.
//
// Example (on a loop's thread, for a connection whose earlier output has all left):
//   auto job = bulk.Send(fd, std::move(tail), [](size_t sent, int error) { /* post back */ });
//   ...
//   bulk.Cancel(job);   // only when the connection closes before `done`
#ifndef RPC_BULK_SENDER_H_
#define RPC_BULK_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chat/base/mutex.h"
#include "chat/stream/type_info.h"

namespace rpc {

class BulkSender {
 public:
  // Told once, on the sender's thread: the bytes of the tail the socket took, and 0 when they
  // are all of them, else the socket's errno.
  using Done = std::function<void(size_t sent, int error)>;
  class Job;

  BulkSender();
  // Drops the tails still sending without telling their `done`. REQUIRES: no caller touches the
  // sender any more.
  ~BulkSender();
  BulkSender(const BulkSender&) = delete;
  BulkSender& operator=(const BulkSender&) = delete;

  // Sends all tail->size() bytes of `tail` on the stream socket `fd`, which must stay open until
  // `done` or Cancel. Any thread.
  std::shared_ptr<Job> Send(int fd, std::unique_ptr<stream::EncodedElements> tail, Done done)
      EXCLUDES(mu_);
  // Once it returns, the sender neither touches the job's socket nor tells its `done`, unless
  // it has told it already, before the return. Any thread but the sender's own.
  void Cancel(const std::shared_ptr<Job>& job);

 private:
  enum class Turn : uint8_t { kAgain, kWaits, kEnded };

  void Run() EXCLUDES(mu_);
  // Takes the jobs handed over; false once the sender is stopping.
  bool TakeNew() EXCLUDES(mu_);
  // Sends a slice of the job's tail.
  Turn Step(Job& job);

  const int epoll_fd_;
  const int wake_fd_;
  // The sender's thread only: the jobs by id, and those whose sockets may take more, in turn.
  std::unordered_map<uint64_t, std::shared_ptr<Job>> jobs_;
  std::deque<uint64_t> ready_;

  base::Mutex mu_;
  std::vector<std::shared_ptr<Job>> new_ GUARDED_BY(mu_);
  std::vector<uint64_t> cancelled_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;  // 0 is the wake descriptor's
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace rpc

#endif  // RPC_BULK_SENDER_H_
