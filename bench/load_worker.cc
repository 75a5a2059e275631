/*
 * Drives a set of non-blocking sockets through setup, timed run and teardown with one
 * edge-triggered epoll loop. Each phase queues bytes per connection and notes how many answers to
 * expect; Loop then sends and reads until pending_ reaches zero. In the timed run Read starts the
 * next batch once the last one is fully answered, taking its size from the budget shared between
 * workers. Setup must come first, since it opens the sockets the other phases use.
 */
#include "chat/bench/load_worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chat/bench/clock.h"

namespace chat_bench {

// Options and Shared are not copied, so both must outlive the worker.
Worker::Worker(const Options& o, const sockaddr_storage& addr, socklen_t addr_len, Shared* shared)
    : o_(o), addr_(addr), addr_len_(addr_len), shared_(shared), ep_(::epoll_create1(0)) {}

Worker::~Worker() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep_);
}

void Worker::Add(Script script) {
  conns_.emplace_back();
  conns_.back().script = std::move(script);
}

bool Worker::Setup() {
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = conns_[i];
    c.fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return Fail(c, std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally finishes later; its outcome reaches Loop as a writable or
    // error event.
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) != 0 &&
        errno != EINPROGRESS) {
      return Fail(c, std::string("connect: ") + std::strerror(errno));
    }
    epoll_event ev{};
    // Edge-triggered: an event comes once per change, so Flush and Read must carry on until the
    // socket is full or drained.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.out = c.script.setup;
    c.outstanding = c.script.setup_calls;
    pending_ += c.outstanding > 0 ? 1 : 0;
  }
  phase_ = Phase::kSetup;
  Loop();
  return tally_.failed_connections == 0;
}

void Worker::Run() {
  phase_ = Phase::kRun;
  tally_.latency = Histogram();
  pending_ = 0;
  int64_t now = NowNs();
  for (Conn& c : conns_) {
    // If Issue's Flush fails the connection, Fail has already taken 1 from pending_ and Issue
    // still returns true, so this increment restores the balance.
    if (c.fd >= 0 && Issue(c, now)) ++pending_;
  }
  Loop();
}

void Worker::Teardown() {
  phase_ = Phase::kTeardown;
  pending_ = 0;
  for (Conn& c : conns_) {
    // Skips connections still owed answers after a stalled run, as those late answers would be
    // taken for teardown ones.
    if (c.fd < 0 || c.script.teardown_calls == 0 || c.outstanding > 0) continue;
    c.out.append(c.script.teardown);
    c.outstanding = c.script.teardown_calls;
    ++pending_;
    Flush(c);
  }
  Loop();
}

// Closes the socket and settles pending_ just once, by way of outstanding. Returns false so that
// callers can return its result directly.
bool Worker::Fail(Conn& c, const std::string& why) {
  if (tally_.failed_connections++ == 0 && tally_.first_error.empty()) tally_.first_error = why;
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
  if (c.outstanding > 0) {
    c.outstanding = 0;
    --pending_;
  }
  return false;
}

// Writes the next batch; false when the test is over for this connection.
bool Worker::Issue(Conn& c, int64_t now) {
  int n = shared_->Claim(o_.pipeline);
  if (n == 0) return false;
  const std::vector<Bytes>& cycle = c.script.cycle;
  for (int i = 0; i < n; ++i) {
    // The position carries over between batches: with a cycle of 3 and batches of 4, the first
    // sends 0, 1, 2, 0 and the next starts at 1.
    c.out.append(cycle[c.cycle_pos]);
    if (++c.cycle_pos == cycle.size()) c.cycle_pos = 0;
  }
  c.outstanding = n;
  c.batch_size = n;
  c.batch_start = now;
  tally_.issued += static_cast<uint64_t>(n);
  Flush(c);
  return true;
}

void Worker::Flush(Conn& c) {
  while (c.out_off < c.out.size()) {
    ssize_t w = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (w > 0) {
      c.out_off += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      // A full or not yet connected socket is no failure: out_off keeps the place, and the next
      // EPOLLOUT resumes there.
      if (w < 0 && errno != EAGAIN && errno != ENOTCONN) {
        Fail(c, std::string("send: ") + std::strerror(errno));
      }
      return;
    }
  }
  c.out.clear();
  c.out_off = 0;
}

void Worker::Read(Conn& c) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return;
    if (r <= 0) {
      Fail(c, r == 0 ? "the server closed a connection"
                     : std::string("recv: ") + std::strerror(errno));
      return;
    }
    int64_t now = NowNs();
    const uint8_t* data = buf;
    size_t len = static_cast<size_t>(r);
    // The kept bytes are the start of an unfinished answer. With 100 kept and 400 received, 500
    // are parsed; if 450 are used, 50 stay.
    if (!c.in.empty()) {
      c.in.insert(c.in.end(), buf, buf + r);
      data = c.in.data();
      len = c.in.size();
    }
    auto on_answer = [&](const ResponseReader::Answer& a) {
      if (!a.error.empty() && tally_.errors++ == 0) tally_.first_error = a.error;
      if (phase_ == Phase::kRun) {
        // Answers of a batch are all measured from its common start, so with pipelining the figure
        // includes waiting behind earlier ones.
        tally_.latency.Add(now - c.batch_start);
        ++tally_.answered;
        tally_.last_answer_ns = now;
      }
      --c.outstanding;
    };
    ptrdiff_t used = c.script.peer ? c.peer_reader.Feed(data, len, on_answer)
                                   : c.reader.Feed(data, len, on_answer);
    if (used < 0) {
      Fail(c, "unreadable response bytes");
      return;
    }
    if (c.in.empty()) {
      c.in.assign(buf + used, buf + r);
    } else {
      c.in.erase(c.in.begin(), c.in.begin() + used);
    }
    if (c.outstanding == 0) {
      if (phase_ == Phase::kRun) {
        shared_->answered.fetch_add(c.batch_size, std::memory_order_relaxed);
        if (!Issue(c, now)) --pending_;
      } else {
        --pending_;
      }
    }
    if (c.fd < 0) return;
    // A short read emptied the socket; more bytes raise a new edge, so no need to try again.
    if (static_cast<size_t>(r) < sizeof buf) return;
  }
}

void Worker::Loop() {
  epoll_event events[256];
  int64_t last_progress = NowNs();
  uint64_t last_answered = tally_.answered;
  while (pending_ > 0) {
    int n = ::epoll_wait(ep_, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns_[events[i].data.u64];
      if (c.fd < 0) continue;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Without a socket error a hang-up falls through to Read, which takes any bytes left
        // before the end.
        if (err != 0) {
          Fail(c, std::string("connection: ") + std::strerror(err));
          continue;
        }
      }
      if (events[i].events & EPOLLOUT) Flush(c);
      if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP))) Read(c);
    }
    int64_t now = NowNs();
    // Any event counts as progress, not just an answer; the 100 ms wait limit keeps this check
    // running when nothing arrives.
    if (n > 0 || tally_.answered != last_answered) {
      last_progress = now;
      last_answered = tally_.answered;
    } else if (now - last_progress > int64_t{o_.stall_seconds} * 1'000'000'000) {
      if (tally_.first_error.empty()) tally_.first_error = "no answer for the stall time";
      return;
    }
  }
}

}  // namespace chat_bench
