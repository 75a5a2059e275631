// SendBatch: the sends of one loop round, gathered and submitted together through an io_uring
// ring, so that a round that answers many connections costs one system call for all their sends
// instead of one each. A send alone in its round goes by itself, which costs less than the ring.
//
// Where the kernel's ring can also wait for an epoll set (waits()), the round's sends and the
// loop's next wait go in one system call (SubmitAndWait): a connection answered alone in its
// round then costs that call and its receive. The ring's sends then never wait for their
// sockets: what a socket does not take at once is reported at once, as by a send of its own.
//
// The same ring reads sockets together (ReadTogether): the loop's reads of a round that finds
// several sockets ready cost one system call instead of one each.
//
// SendAnswerNow is the other way out for a connection's answer bytes. Both write the log lines
// gathered on the calling thread first (Log::Gather), so that a call's log line is written before
// its answer leaves, whichever way it leaves: every send of answer bytes goes through one of them.
//
// Example (on the loop's thread):
//   std::unique_ptr<SendBatch> batch = SendBatch::Make();   // null where the kernel refuses
//   batch->Add(fd, data, size, &sender);                     // sender->OnSent later
//   ...
//   while (batch->waiting()) { batch->SubmitRound(); io.poll(); }   // at the end of the round
#ifndef RPC_SEND_BATCH_H_
#define RPC_SEND_BATCH_H_

#include <sys/epoll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rpc {

// Sends `count` buffers to the socket `fd` at once, without waiting (a gather send), after
// writing the log lines gathered on this thread. Returns what sendmsg returns.
ssize_t SendAnswerNow(int fd, const iovec* iov, size_t count);

class SendBatch {
 public:
  // Told the outcome of a send made through the batch.
  class Sender {
   public:
    // The bytes sent (perhaps fewer than asked), or a negative errno.
    virtual void OnSent(int result) = 0;
    // True when hearing of a send that its socket took whole may wait until the loop's next
    // wait for readiness has ended: nothing the sender would do on it is needed sooner.
    virtual bool ReportMayWait() const { return false; }

   protected:
    ~Sender() = default;
  };

  // A read made through the ring (ReadTogether): `size` bytes of room at `data` on the socket
  // `fd`, and then what was read, as recv returns it but with -errno on failure.
  struct Read {
    int fd;
    uint8_t* data;
    size_t size;
    ssize_t result;
  };

  // A batch over a ring of its own, or null where the kernel refuses one. With `may_wait` false
  // the ring never waits (waits() is false), as where the kernel cannot.
  static std::unique_ptr<SendBatch> Make(bool may_wait = true);
  // Cancels the sends still waiting for their sockets and tells their senders (-ECANCELED), so
  // that no sender is destroyed while the kernel may still read its bytes.
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // The ring's descriptor: readable while completions wait (sends that the socket could not
  // take at once complete later); Reap tells their senders. Never so when waits().
  int fd() const;
  // True when SubmitAndWait may be used: the ring can wait for an epoll set.
  bool waits() const { return waits_; }

  // Adds a send of `size` bytes at `data` on `fd` to the round. `data` must stay as it is until
  // sender->OnSent, which comes from SubmitRound, Reap or SubmitAndWait, never from within Add.
  void Add(int fd, const void* data, size_t size, Sender* sender) {
    waiting_.push_back(WaitingSend{fd, data, size, sender});
  }
  // True while sends of the round are not yet submitted.
  bool waiting() const { return !waiting_.empty(); }
  // True when the sends not yet submitted fit into one SubmitAndWait and the sender of each
  // may hear of it after the wait (Sender::ReportMayWait).
  bool WaitingCanJoinTheWait() const {
    if (waiting_.size() >= kMaxJoined) return false;
    for (const WaitingSend& send : waiting_) {
      if (!send.sender->ReportMayWait()) return false;
    }
    return true;
  }
  // Submits the sends added so far, through the ring when there are several, and tells the
  // senders of those that completed. Senders may add sends meanwhile: they wait for the next
  // SubmitRound.
  void SubmitRound();
  // Tells the senders of completed sends.
  void Reap();
  // REQUIRES: waits(). Submits the sends added so far together with a wait for readiness of the
  // epoll set `epoll_fd`, in one system call, and returns the count of events the wait put in
  // `events` (at most `max_events`; 0 when it ended without any). The wait ends early when a
  // socket did not take all of its send. Every sender is told before the return, after the
  // wait: a sender must be able to hear of a send taken whole only once the wait has ended.
  // Nothing is left in flight.
  int SubmitAndWait(int epoll_fd, epoll_event* events, int max_events);
  // REQUIRES: waits() (so that no send is in flight). Reads each socket of `reads` once, without
  // waiting for bytes, all in one system call (a lone read by itself), and sets each result.
  void ReadTogether(std::span<Read> reads);

 private:
  struct Ring;
  struct WaitingSend {
    int fd;
    const void* data;
    size_t size;
    Sender* sender;
  };

  // Sends of one SubmitAndWait, with room left for the wait and a cancellation of it.
  static constexpr size_t kMaxJoined = 254;
  // In results_: the sender has been told already.
  static constexpr int kTold = -1 - 0x7fffffff;

  SendBatch(std::unique_ptr<Ring> ring, bool waits);
  // Sends by itself and tells the sender; would-block is 0 bytes sent.
  static void SendNow(const WaitingSend& send);
  // With waits(): queues the sends of round_ so that each completes within the submission
  // and only one not taken whole has a completion; results_ starts as all taken.
  void QueueRound();
  // With waits(): takes the completions in the ring; true when the wait's was among them,
  // which sets *events. *cut_short becomes true when a send's was.
  bool TakeCompletions(int* events, bool* cut_short);
  // With waits(): tells the senders of round_ their results_, then clears round_.
  void ReportRound();

  std::unique_ptr<Ring> ring_;
  const bool waits_;
  std::vector<WaitingSend> waiting_;  // this round's sends, not yet submitted
  std::vector<WaitingSend> round_;    // the sends being submitted; its room is kept
  std::vector<int> results_;          // with waits(): the outcome of each send of round_
  size_t in_flight_ = 0;              // sends submitted to the ring, not yet reaped
};

}  // namespace rpc

#endif  // RPC_SEND_BATCH_H_
