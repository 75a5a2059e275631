#include "chat/rpc/send_batch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <cerrno>

#include "chat/rpc/log.h"

namespace rpc {
namespace {

// Entries of the submission queue: sends of one round beyond it go out by themselves.
constexpr unsigned kRingEntries = 256;

// The one rule of every path by which answer bytes leave: the log lines of the calls answered
// are written first (those gathered on this thread, and every line before them).
void LogLinesFirst() { Log::FlushGathered(); }

}  // namespace

ssize_t SendAnswerNow(int fd, const iovec* iov, size_t count) {
  LogLinesFirst();
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

struct SendBatch::Ring {
  io_uring ring;
};

std::unique_ptr<SendBatch> SendBatch::Make() {
  auto ring = std::make_unique<Ring>();
  if (::io_uring_queue_init(kRingEntries, &ring->ring, 0) != 0) return nullptr;
  return std::unique_ptr<SendBatch>(new SendBatch(std::move(ring)));
}

SendBatch::SendBatch(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

SendBatch::~SendBatch() {
  while (waiting()) SubmitRound();
  if (in_flight_ > 0) {
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_->ring);
    if (sqe != nullptr) {
      ::io_uring_prep_cancel(sqe, nullptr, IORING_ASYNC_CANCEL_ANY);
      ::io_uring_sqe_set_data(sqe, nullptr);
      ::io_uring_submit(&ring_->ring);
    }
  }
  while (in_flight_ > 0) {
    io_uring_cqe* cqe = nullptr;
    if (::io_uring_wait_cqe(&ring_->ring, &cqe) != 0) break;
    Reap();
  }
  ::io_uring_queue_exit(&ring_->ring);
}

int SendBatch::fd() const { return ring_->ring.ring_fd; }

void SendBatch::SendNow(const WaitingSend& send) {
  const iovec iov{const_cast<void*>(send.data), send.size};
  const ssize_t n = SendAnswerNow(send.fd, &iov, 1);
  const int error = errno;
  if (n >= 0) {
    send.sender->OnSent(static_cast<int>(n));
  } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    send.sender->OnSent(0);  // the sender's own queue keeps the bytes until the socket has room
  } else {
    send.sender->OnSent(-error);
  }
}

void SendBatch::SubmitRound() {
  round_.swap(waiting_);
  if (round_.size() == 1) {
    // Alone in its round a send gains nothing from the ring, whose call costs more.
    SendNow(round_.front());
  } else if (!round_.empty()) {
    LogLinesFirst();
    size_t queued = 0;
    for (const WaitingSend& send : round_) {
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_->ring);
      if (sqe == nullptr && ::io_uring_submit(&ring_->ring) >= 0) {
        sqe = ::io_uring_get_sqe(&ring_->ring);
      }
      if (sqe == nullptr) {
        SendNow(send);  // the ring refuses more: this one goes by itself
        continue;
      }
      ::io_uring_prep_send(sqe, send.fd, send.data, send.size, MSG_NOSIGNAL);
      ::io_uring_sqe_set_data(sqe, send.sender);
      ++in_flight_;
      ++queued;
    }
    // Most sends complete within the submission: their senders hear of it in this round.
    if (queued > 0) (void)::io_uring_submit(&ring_->ring);
    Reap();
  }
  // Senders that were told may have sent again, into waiting_; the room is kept for the next
  // round.
  round_.clear();
}

void SendBatch::Reap() {
  for (;;) {
    // Taken off the queue before the senders hear of them, since a sender may send again.
    constexpr unsigned kBatch = 64;
    Sender* senders[kBatch];
    int results[kBatch];
    unsigned count = 0;
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_->ring, head, cqe) {
      if (count == kBatch) break;
      senders[count] = static_cast<Sender*>(::io_uring_cqe_get_data(cqe));
      results[count] = cqe->res;
      ++count;
    }
    if (count == 0) return;
    ::io_uring_cq_advance(&ring_->ring, count);
    for (unsigned i = 0; i < count; ++i) {
      if (senders[i] == nullptr) continue;  // the cancellation's own
      --in_flight_;
      senders[i]->OnSent(results[i]);
    }
  }
}

}  // namespace rpc
