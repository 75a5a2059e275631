#include "chat/rpc/bulk_sender.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace rpc {
namespace {

// A tail's turn: one send of at most this much. As large as one loopback segment, so that a
// turn is one system call.
constexpr size_t kSlice = 64 * 1024;

constexpr uint64_t kWakeId = 0;

}  // namespace

class BulkSender::Job {
 public:
  Job(uint64_t id, int fd, std::unique_ptr<stream::EncodedElements> tail, Done done)
      : id(id), fd_(fd), left_(tail->size()), tail_(std::move(tail)), done_(std::move(done)) {}

  const uint64_t id;

 private:
  friend class BulkSender;

  // Held by the sender's thread while it works on the socket, and by Cancel.
  base::Mutex mu_;
  const int fd_;
  uint64_t left_ GUARDED_BY(mu_);  // bytes of the tail not yet read
  std::unique_ptr<stream::EncodedElements> tail_ GUARDED_BY(mu_);
  std::unique_ptr<uint8_t[]> buf_ GUARDED_BY(mu_);  // the slice being sent
  size_t begin_ GUARDED_BY(mu_) = 0;                // what of it the socket has taken
  size_t end_ GUARDED_BY(mu_) = 0;
  size_t sent_ GUARDED_BY(mu_) = 0;
  bool watched_ GUARDED_BY(mu_) = false;  // in the sender's epoll set
  bool ended_ GUARDED_BY(mu_) = false;    // told, or cancelled
  Done done_ GUARDED_BY(mu_);
};

BulkSender::BulkSender()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    throw std::system_error(errno, std::system_category(), "bulk sender");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    throw std::system_error(errno, std::system_category(), "bulk sender");
  }
  thread_ = std::thread([this] { Run(); });
}

BulkSender::~BulkSender() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

std::shared_ptr<BulkSender::Job> BulkSender::Send(int fd,
                                                  std::unique_ptr<stream::EncodedElements> tail,
                                                  Done done) {
  std::shared_ptr<Job> job;
  {
    base::MutexLock lock(&mu_);
    job = std::make_shared<Job>(next_id_++, fd, std::move(tail), std::move(done));
    new_.push_back(job);
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return job;
}

void BulkSender::Cancel(const std::shared_ptr<Job>& job) {
  Done done;
  std::unique_ptr<stream::EncodedElements> tail;
  {
    base::MutexLock lock(&job->mu_);
    if (job->ended_) return;
    job->ended_ = true;
    if (job->watched_) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, job->fd_, nullptr);
    done = std::move(job->done_);
    tail = std::move(job->tail_);
  }
  {
    // A job that waits for its socket hears of nothing again: its thread lets go of it.
    base::MutexLock lock(&mu_);
    cancelled_.push_back(job->id);
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // `done` and the tail go here, off the lock.
}

void BulkSender::Run() {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, ready_.empty() ? -1 : 0);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        if (!TakeNew()) return;
      } else if (jobs_.contains(id)) {
        ready_.push_back(id);
      }
    }
    // One turn for each tail whose socket may take more, in the order they became so.
    for (size_t turns = ready_.size(); turns > 0; --turns) {
      const uint64_t id = ready_.front();
      ready_.pop_front();
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      switch (Step(*it->second)) {
        case Turn::kAgain:
          ready_.push_back(id);
          break;
        case Turn::kWaits:
          break;
        case Turn::kEnded:
          jobs_.erase(it);
          break;
      }
    }
  }
}

bool BulkSender::TakeNew() {
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::vector<std::shared_ptr<Job>> taken;
  std::vector<uint64_t> cancelled;
  {
    base::MutexLock lock(&mu_);
    if (stop_) return false;
    taken.swap(new_);
    cancelled.swap(cancelled_);
  }
  for (std::shared_ptr<Job>& job : taken) {
    ready_.push_back(job->id);
    jobs_.emplace(job->id, std::move(job));
  }
  for (uint64_t id : cancelled) jobs_.erase(id);
  return true;
}

BulkSender::Turn BulkSender::Step(Job& job) {
  Done done;
  int error = 0;
  {
    base::MutexLock lock(&job.mu_);
    if (job.ended_) return Turn::kEnded;
    if (job.begin_ == job.end_) {
      if (!job.buf_) job.buf_ = std::make_unique<uint8_t[]>(kSlice);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(job.left_, kSlice));
      size_t got = 0;
      while (got < want) {
        const size_t n = job.tail_->Read({job.buf_.get() + got, want - got});
        if (n == 0) break;
        got += n;
      }
      // A tail shorter than it promised: the rest is zeros, so that the stream's framing holds.
      std::memset(job.buf_.get() + got, 0, want - got);
      job.left_ -= want;
      job.begin_ = 0;
      job.end_ = want;
    }
    const size_t offered = job.end_ - job.begin_;
    ssize_t n;
    do {
      n = ::send(job.fd_, job.buf_.get() + job.begin_, offered, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
    } else {
      if (n > 0) {
        job.begin_ += static_cast<size_t>(n);
        job.sent_ += static_cast<size_t>(n);
      }
      const bool all = job.begin_ == job.end_ && job.left_ == 0;
      if (!all && n == static_cast<ssize_t>(offered)) return Turn::kAgain;
      if (!all) {
        // The socket is full: the tail waits for room.
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLONESHOT;
        ev.data.u64 = job.id;
        if (::epoll_ctl(epoll_fd_, job.watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, job.fd_, &ev) ==
            0) {
          job.watched_ = true;
          return Turn::kWaits;
        }
        error = errno;
      }
    }
    // All sent, or failed: the job ends here. `done` is told under the lock, so that a Cancel
    // that comes meanwhile returns only once it has been told (its caller may be about to
    // destroy what `done` reaches), and is let go off the lock.
    if (job.watched_) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, job.fd_, nullptr);
    job.watched_ = false;
    job.ended_ = true;
    done = std::move(job.done_);
    job.tail_.reset();
    job.buf_.reset();
    done(job.sent_, error);
  }
  return Turn::kEnded;
}

}  // namespace rpc
