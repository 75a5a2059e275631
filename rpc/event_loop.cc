#include "chat/rpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "chat/rpc/log.h"

namespace rpc {
namespace {

// Events taken from one wait; more stay for the next round.
constexpr int kMaxEvents = 256;

// What the epoll data of the two descriptors of the loop's own says (watchers are pointers).
void* const kWakeTag = nullptr;
void* const kRingTag = reinterpret_cast<void*>(uintptr_t{1});
void* const kPaceTag = reinterpret_cast<void*>(uintptr_t{2});

uint32_t EpollBits(uint32_t want) {
  // Level-triggered: a socket that still has bytes after a round is reported again, so a round
  // never has to read until the socket says it is empty.
  uint32_t bits = 0;
  if ((want & EventLoop::kIn) != 0) bits |= EPOLLIN;
  if ((want & EventLoop::kOut) != 0) bits |= EPOLLOUT;
  return bits;
}

}  // namespace

EventLoop::EventLoop(bool use_ring, bool ring_waits) : io_(1), work_(asio::make_work_guard(io_)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    throw std::system_error(errno, std::system_category(), "event loop");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = kWakeTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    throw std::system_error(errno, std::system_category(), "event loop");
  }
  // Without the clock (no descriptor left), nothing is paced: peers that stall keep their
  // connections, as everywhere else.
  pace_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (pace_fd_ >= 0) {
    ev.data.ptr = kPaceTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pace_fd_, &ev) == 0) {
      set_pace_period(kPacePeriod);
    } else {
      ::close(pace_fd_);
      pace_fd_ = -1;
    }
  }
  if (use_ring) {
    std::unique_ptr<SendBatch> sends = SendBatch::Make(ring_waits);
    if (sends != nullptr && sends->waits()) {
      // Its sends never wait for their sockets, and the ring itself waits for the set: it is
      // not one of the set's descriptors.
      ring_waits_ = true;
      sends_ = std::move(sends);
    } else if (sends != nullptr) {
      // Readable while completions wait: sends the socket could not take at once complete in a
      // later round.
      ev.data.ptr = kRingTag;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sends->fd(), &ev) == 0) sends_ = std::move(sends);
    }
  }
}

EventLoop::~EventLoop() {
  if (sends_ != nullptr) {
    // Sends still waiting for their sockets are cancelled and reaped, so that no sender is
    // destroyed while the kernel may still read its bytes.
    SubmitSends();
    sends_.reset();
  }
  // A watcher's Abandon forgets itself, so the set is copied first.
  std::vector<Watcher*> left(watchers_.begin(), watchers_.end());
  for (Watcher* w : left) w->Abandon();
  {
    base::MutexLock lock(&mu_);
    posted_.clear();
  }
  work_.reset();
  // Handlers still queued (a released connection among them) run now; coroutines still waiting
  // are destroyed with the io_context.
  io_.restart();
  io_.poll();
  ::close(wake_fd_);
  if (pace_fd_ >= 0) ::close(pace_fd_);
  ::close(epoll_fd_);
}

void EventLoop::Run() {
  while (!stop_.load(std::memory_order_relaxed)) RunOnce(-1);
  SubmitSends();  // those the last round left for its wait
  stop_.store(false, std::memory_order_relaxed);
}

size_t EventLoop::RunOnce(int timeout_ms) {
  epoll_event events[kMaxEvents];
  const bool in_ring = ring_waits_ && timeout_ms < 0;
  size_t done = 0;
  int n;
  if (in_ring) {
    // The sends the last round left and this wait: one system call. The senders hear of their
    // sends before the watchers of the events.
    n = sends_->SubmitAndWait(epoll_fd_, events, kMaxEvents);
  } else {
    done += SubmitSends();
    n = ::epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  }
  done += n > 0 ? static_cast<size_t>(n) : 0;
  {
    // The log lines of the round's calls leave together, before the round's answers: one write
    // for the round, not one per connection. An answer sent during the round takes them first.
    Log::Gather gather;
    // Several reads cost one call through the ring; a lone one, or one without the ring, is
    // the watcher's own.
    if (n > 1 && sends_ != nullptr && sends_->waits()) ReadFirst(events, n);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == kWakeTag) {
        RunPosted();
      } else if (tag == kRingTag) {
        sends_->Reap();
      } else if (tag == kPaceTag) {
        uint64_t ticks = 0;
        (void)!::read(pace_fd_, &ticks, sizeof ticks);
        PaceTick();  // ticks missed by a long round count as one
      } else {
        static_cast<Watcher*>(tag)->OnReady(events[i].events);
      }
    }
    // Coroutines woken by this round, and whatever they post, run before the next wait.
    done += io_.poll();
    if (!after_sends_.empty()) done += RunAfterSends();
  }
  // Sends whose senders may hear of them late go with the next wait; otherwise they go now, so
  // that their senders hear of them before the loop sleeps.
  if (in_ring && sends_->WaitingCanJoinTheWait()) return done;
  return done + SubmitSends();
}

size_t EventLoop::SubmitSends() {
  size_t done = 0;
  if (sends_ == nullptr) return done;
  while (sends_->waiting()) {
    sends_->SubmitRound();
    // Coroutines woken by the senders' progress, and whatever they post, run before the wait.
    done += 1 + io_.poll();
  }
  return done;
}

void EventLoop::ReadFirst(const epoll_event* events, int count) {
  reads_.clear();
  readers_.clear();
  for (int i = 0; i < count; ++i) {
    void* tag = events[i].data.ptr;
    if (tag == kWakeTag || tag == kRingTag || tag == kPaceTag) continue;
    auto* watcher = static_cast<Watcher*>(tag);
    SendBatch::Read read{};
    if (!watcher->ReadFirst(events[i].events, &read)) continue;
    reads_.push_back(read);
    readers_.push_back(watcher);
  }
  sends_->ReadTogether(reads_);
  for (size_t i = 0; i < reads_.size(); ++i) readers_[i]->OnRead(reads_[i].result);
}

size_t EventLoop::RunAfterSends() {
  size_t done = SubmitSends();
  telling_.swap(after_sends_);
  for (Watcher* watcher : telling_) {
    if (watcher != nullptr) watcher->OnAfterSends();
  }
  done += telling_.size();
  telling_.clear();
  return done + io_.poll();
}

void EventLoop::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> fn) {
  bool wake = false;
  {
    base::MutexLock lock(&mu_);
    posted_.push_back(std::move(fn));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::RunPosted() {
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    base::MutexLock lock(&mu_);
    batch.swap(posted_);
    wake_pending_ = false;
  }
  for (std::function<void()>& fn : batch) fn();
}

bool EventLoop::Watch(int fd, Watcher* watcher, uint32_t want) {
  epoll_event ev{};
  ev.events = EpollBits(want);
  ev.data.ptr = watcher;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watchers_.insert(watcher);
  return true;
}

void EventLoop::Change(int fd, Watcher* watcher, uint32_t want) {
  epoll_event ev{};
  ev.events = EpollBits(want);
  ev.data.ptr = watcher;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::Forget(int fd, Watcher* watcher) {
  // The descriptor is closed right after; the removal keeps a descriptor that another open
  // may reuse from being reported to this watcher.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(watcher);
  std::replace(after_sends_.begin(), after_sends_.end(), watcher, static_cast<Watcher*>(nullptr));
  std::replace(telling_.begin(), telling_.end(), watcher, static_cast<Watcher*>(nullptr));
}

void EventLoop::Pace(PaceWatcher* w) {
  if (w->paced_) return;
  w->paced_ = true;
  w->prev_ = nullptr;
  w->next_ = paced_;
  if (paced_ != nullptr) paced_->prev_ = w;
  paced_ = w;
}

void EventLoop::Unpace(PaceWatcher* w) {
  if (!w->paced_) return;
  w->paced_ = false;
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else {
    paced_ = w->next_;
  }
  if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
}

void EventLoop::PaceTick() {
  // A tick may unpace any watcher, so the list is copied first, and each is asked only if it
  // is still paced.
  std::vector<PaceWatcher*> ticked;
  for (PaceWatcher* w = paced_; w != nullptr; w = w->next_) ticked.push_back(w);
  for (size_t i = 0; i < ticked.size(); ++i) {
    if (!ticked[i]->paced_) continue;
    ticked[i]->OnPaceTick();
  }
}

void EventLoop::set_pace_period(std::chrono::milliseconds period) {
  if (pace_fd_ < 0) return;
  itimerspec every{};
  every.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
  every.it_interval.tv_nsec = static_cast<long>(period.count() % 1000) * 1000000L;
  every.it_value = every.it_interval;
  (void)::timerfd_settime(pace_fd_, 0, &every, nullptr);
}

LoopThreads::LoopThreads(unsigned count, bool use_ring, Bulk bulk) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(use_ring));
    if (bulk != Bulk::kOnLoops) {
      bulk_.push_back(std::make_unique<BulkSender>());
      loops_.back()->set_bulk(bulk_.back().get());
    }
  }
  for (std::unique_ptr<EventLoop>& loop : loops_) {
    threads_.emplace_back([l = loop.get()] { l->Run(); });
  }
}

LoopThreads::~LoopThreads() {
  for (std::unique_ptr<EventLoop>& loop : loops_) loop->Stop();
  for (std::thread& t : threads_) t.join();
}

EventLoop& LoopThreads::Next() {
  EventLoop& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

}  // namespace rpc
