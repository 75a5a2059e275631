#include "chat/rpc/send_batch.h"

#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "chat/rpc/log.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace rpc {
namespace {

// Entries of the submission queue: sends of one round beyond it go out by themselves.
constexpr unsigned kRingEntries = 256;

// The one rule of every path by which answer bytes leave: the log lines of the calls answered
// are written first (those gathered on this thread, and every line before them).
void LogLinesFirst() { Log::FlushGathered(); }

// The kernel's number for a wait for an epoll set's readiness through the ring (fd: the epoll
// set, addr: the events, len: their room; completes with the count of events). The library's
// header is older than the operation, so the start-up check below tries it for real.
constexpr uint8_t kOpEpollWait = 59;

// Tags of the ring's own completions when it waits; a send's tag is its place in the round.
constexpr uint64_t kWaitTag = ~uint64_t{0};
constexpr uint64_t kCancelTag = ~uint64_t{0} - 1;
// A read's tag is this plus its place among the reads.
constexpr uint64_t kReadTag = uint64_t{1} << 62;

// Whether the running kernel's rings can wait for an epoll set: the operation is known, and a
// wait on a set with a ready descriptor completes at once with it. Tried on a ring of its own,
// so that nothing of the check stays in the loop's ring.
bool KernelRingWaits() {
  // Valgrind's scheduler lets no other thread of the process run while one waits in the ring's
  // call (it does in epoll_wait), so a cost count under it would hang: it gets the epoll wait.
  if (RUNNING_ON_VALGRIND) return false;
  io_uring ring;
  if (::io_uring_queue_init(2, &ring, 0) != 0) return false;
  bool waits = false;
  if (io_uring_probe* probe = ::io_uring_get_probe_ring(&ring)) {
    waits = ::io_uring_opcode_supported(probe, kOpEpollWait) != 0;
    ::io_uring_free_probe(probe);
  }
  const int epoll_fd = waits ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
  const int ready_fd = waits ? ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  epoll_event want{};
  want.events = EPOLLIN;
  want.data.u64 = 0x5eed;
  waits =
      epoll_fd >= 0 && ready_fd >= 0 && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, ready_fd, &want) == 0;
  // On the heap: should the wait not complete at once, the kernel may still write here.
  auto* got = new epoll_event{};
  io_uring_sqe* sqe = waits ? ::io_uring_get_sqe(&ring) : nullptr;
  if (sqe != nullptr) {
    ::io_uring_prep_rw(kOpEpollWait, sqe, epoll_fd, got, 1, 0);
    ::io_uring_sqe_set_data64(sqe, kWaitTag);
    io_uring_cqe* cqe = nullptr;
    waits = ::io_uring_submit(&ring) == 1 && ::io_uring_peek_cqe(&ring, &cqe) == 0 &&
            cqe->user_data == kWaitTag && cqe->res == 1 && got->data.u64 == 0x5eed;
  }
  ::io_uring_queue_exit(&ring);
  if (sqe == nullptr || waits) delete got;
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (ready_fd >= 0) ::close(ready_fd);
  return waits;
}

// A send's outcome for its sender: a socket without room took nothing.
int Outcome(int result) {
  return result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR ? 0 : result;
}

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

std::unique_ptr<SendBatch> SendBatch::Make(bool may_wait) {
  static const bool kernel_waits = KernelRingWaits();
  const bool waits = may_wait && kernel_waits;
  auto ring = std::make_unique<Ring>();
  io_uring_params params{};
  // A request the kernel refuses must not hold back the wait behind it.
  params.flags = waits ? IORING_SETUP_SUBMIT_ALL : 0;
  if (::io_uring_queue_init_params(kRingEntries, &ring->ring, &params) != 0) return nullptr;
  return std::unique_ptr<SendBatch>(new SendBatch(std::move(ring), waits));
}

SendBatch::SendBatch(std::unique_ptr<Ring> ring, bool waits)
    : ring_(std::move(ring)), waits_(waits) {}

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
  } else if (!round_.empty() && waits_) {
    LogLinesFirst();
    // Every send completes within the submission.
    QueueRound();
    (void)::io_uring_submit(&ring_->ring);
    int events = 0;
    bool cut_short = false;
    (void)TakeCompletions(&events, &cut_short);
    ReportRound();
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

void SendBatch::QueueRound() {
  results_.resize(round_.size());
  for (size_t i = 0; i < round_.size(); ++i) {
    const WaitingSend& send = round_[i];
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_->ring);
    if (sqe == nullptr && ::io_uring_submit(&ring_->ring) >= 0) {
      sqe = ::io_uring_get_sqe(&ring_->ring);
    }
    if (sqe == nullptr) {
      SendNow(send);  // the ring refuses more: this one goes by itself
      results_[i] = kTold;
      continue;
    }
    // Never left waiting for room (MSG_DONTWAIT), and failed when short (MSG_WAITALL): only a
    // send that its socket did not take whole has a completion, at once, with what was taken.
    ::io_uring_prep_send(sqe, send.fd, send.data, send.size,
                         MSG_NOSIGNAL | MSG_DONTWAIT | MSG_WAITALL);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    ::io_uring_sqe_set_data64(sqe, i);
    results_[i] = static_cast<int>(send.size);
  }
}

bool SendBatch::TakeCompletions(int* events, bool* cut_short) {
  bool waited = false;
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_->ring, head, cqe) {
    ++seen;
    const uint64_t tag = cqe->user_data;
    if (tag == kWaitTag) {
      waited = true;
      *events = cqe->res > 0 ? cqe->res : 0;  // cancelled: none
    } else if (tag < round_.size()) {
      results_[tag] = Outcome(cqe->res);
      *cut_short = true;
    }
    // kCancelTag: the cancellation's own says nothing of the wait.
  }
  ::io_uring_cq_advance(&ring_->ring, seen);
  return waited;
}

void SendBatch::ReportRound() {
  // Senders may add sends meanwhile (into waiting_); round_ stays as it is until all are told.
  for (size_t i = 0; i < round_.size(); ++i) {
    if (results_[i] != kTold) round_[i].sender->OnSent(results_[i]);
  }
  round_.clear();
}

int SendBatch::SubmitAndWait(int epoll_fd, epoll_event* events, int max_events) {
  round_.swap(waiting_);
  if (!round_.empty()) {
    LogLinesFirst();
    QueueRound();
  }
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_->ring);
  while (sqe == nullptr) {
    (void)::io_uring_submit(&ring_->ring);
    sqe = ::io_uring_get_sqe(&ring_->ring);
  }
  ::io_uring_prep_rw(kOpEpollWait, sqe, epoll_fd, events, static_cast<unsigned>(max_events), 0);
  ::io_uring_sqe_set_data64(sqe, kWaitTag);
  int count = 0;
  bool cut_short = false;
  bool cancelled = false;
  for (;;) {
    // Interrupted or refused for now: the completions say what happened, and the wait goes on.
    (void)::io_uring_submit_and_wait(&ring_->ring, 1);
    if (TakeCompletions(&count, &cut_short)) break;
    if (cut_short && !cancelled) {
      // A socket did not take all of its send: its sender must hear of it before the loop
      // sleeps. The wait is called off (or has ended meanwhile); either way its completion is
      // taken here, so that no wait is left writing events the loop no longer reads.
      io_uring_sqe* cancel = ::io_uring_get_sqe(&ring_->ring);
      if (cancel != nullptr) {
        ::io_uring_prep_cancel64(cancel, kWaitTag, 0);
        ::io_uring_sqe_set_data64(cancel, kCancelTag);
        cancelled = true;
      }
    }
  }
  ReportRound();
  return count;
}

void SendBatch::ReadTogether(std::span<Read> reads) {
  if (reads.size() == 1) {
    // Alone a read gains nothing from the ring, whose call costs more.
    Read& read = reads.front();
    do {
      read.result = ::recv(read.fd, read.data, read.size, MSG_DONTWAIT);
    } while (read.result < 0 && errno == EINTR);
    if (read.result < 0) read.result = -errno;
    return;
  }
  size_t next = 0;
  while (next < reads.size()) {
    size_t left = 0;
    for (; next < reads.size(); ++next, ++left) {
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_->ring);
      if (sqe == nullptr) break;  // the rest go with the next submission
      Read& read = reads[next];
      // Never left waiting for bytes: it completes within the submission.
      ::io_uring_prep_recv(sqe, read.fd, read.data, read.size, MSG_DONTWAIT);
      ::io_uring_sqe_set_data64(sqe, kReadTag + next);
    }
    while (left > 0) {
      // Interrupted: the completions say what happened, and the wait goes on.
      (void)::io_uring_submit_and_wait(&ring_->ring, static_cast<unsigned>(left));
      unsigned head;
      unsigned seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_->ring, head, cqe) {
        ++seen;
        const uint64_t place = cqe->user_data - kReadTag;
        if (cqe->user_data >= kReadTag && place < reads.size()) {
          reads[place].result = cqe->res;
          --left;
        }
      }
      ::io_uring_cq_advance(&ring_->ring, seen);
    }
  }
}

}  // namespace rpc
