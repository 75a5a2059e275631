// SendBatch: the sends of one loop round, gathered and submitted together through an io_uring
// ring, so that a round that answers many connections costs one system call for all their sends
// instead of one each. A send alone in its round goes by itself, which costs less than the ring.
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

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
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

   protected:
    ~Sender() = default;
  };

  // A batch over a ring of its own, or null where the kernel refuses one.
  static std::unique_ptr<SendBatch> Make();
  // Cancels the sends still waiting for their sockets and tells their senders (-ECANCELED), so
  // that no sender is destroyed while the kernel may still read its bytes.
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // The ring's descriptor: readable while completions wait (sends that the socket could not
  // take at once complete later); Reap tells their senders.
  int fd() const;

  // Adds a send of `size` bytes at `data` on `fd` to the round. `data` must stay as it is until
  // sender->OnSent, which comes from SubmitRound or Reap, never from within Add.
  void Add(int fd, const void* data, size_t size, Sender* sender) {
    waiting_.push_back(WaitingSend{fd, data, size, sender});
  }
  // True while sends of the round are not yet submitted.
  bool waiting() const { return !waiting_.empty(); }
  // Submits the sends added so far, through the ring when there are several, and tells the
  // senders of those that completed. Senders may add sends meanwhile: they wait for the next
  // SubmitRound.
  void SubmitRound();
  // Tells the senders of completed sends.
  void Reap();

 private:
  struct Ring;
  struct WaitingSend {
    int fd;
    const void* data;
    size_t size;
    Sender* sender;
  };

  explicit SendBatch(std::unique_ptr<Ring> ring);
  // Sends by itself and tells the sender; would-block is 0 bytes sent.
  static void SendNow(const WaitingSend& send);

  std::unique_ptr<Ring> ring_;
  std::vector<WaitingSend> waiting_;  // this round's sends, not yet submitted
  std::vector<WaitingSend> round_;    // the sends being submitted; its room is kept
  size_t in_flight_ = 0;              // sends submitted to the ring, not yet reaped
};

}  // namespace rpc

#endif  // RPC_SEND_BATCH_H_
