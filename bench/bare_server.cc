// chat-bare-server: the least a server can do per request, to show where the kernel and this
// machine put the floor under every server's CPU per request.
//
// It answers every line it reads ("PING\r\n", the peer's inline form that chat-bench -t ping
// sends) with "+PONG\r\n", on one thread, in one of two designs:
//   epoll (default): epoll_wait, then a recv and a send per ready socket: three system calls a
//                    request at one request in flight, as a classic single-threaded server makes;
//   --ring:          one io_uring_enter a round, which submits the round's sends and waits for
//                    the next completions; receives are multishot into provided buffers, so a
//                    request at one in flight costs one system call.
// No decoding, no state but the bytes owed: whatever it costs per request is the kernel's and
// the machine's. bench/bare-floor sets both beside Redis and the chat server.
//
//   chat-bare-server [--ring] [-p PORT] [-d SECONDS]
//
// It listens on 127.0.0.1:PORT (a free port when 0, the default), prints
// "bare server on 127.0.0.1:PORT", and exits after SECONDS (600).
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kAnswer = "+PONG\r\n";
constexpr size_t kReadRoom = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct Options {
  bool ring = false;
  int port = 0;
  int seconds = 600;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ring") {
      o->ring = true;
    } else if ((arg == "-p" || arg == "-d") && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) return false;
      (arg == "-p" ? o->port : o->seconds) = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return o->seconds > 0;
}

// The answers owed for the lines in `data`; a line split between reads counts where its line
// feed arrives.
void AddAnswers(std::string_view data, std::string* out) {
  for (size_t n = std::count(data.begin(), data.end(), '\n'); n > 0; --n) out->append(kAnswer);
}

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, 1024) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)) {
    std::perror("chat-bare-server: listen");
    std::exit(1);
  }
  std::printf("bare server on 127.0.0.1:%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  return fd;
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int MillisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// --- epoll: a wait, then a recv and a send per ready socket -------------------------------------

int ServeEpoll(int listener, Clock::time_point end) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::string> owed_by_fd;  // answers not sent yet, by socket
  std::vector<char> in(kReadRoom);
  epoll_event events[256];
  while (Clock::now() < end) {
    const int n = ::epoll_wait(ep, events, 256, MillisecondsLeft(end));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        NoDelay(c);
        epoll_event add{EPOLLIN, {.fd = c}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &add);
        continue;
      }
      std::string& owed = owed_by_fd[fd];
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const ssize_t r = ::recv(fd, in.data(), in.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          owed_by_fd.erase(fd);
          ::close(fd);  // leaves the epoll set with it
          continue;
        }
        if (r > 0) AddAnswers({in.data(), static_cast<size_t>(r)}, &owed);
      }
      const ssize_t s = owed.empty() ? 0 : ::send(fd, owed.data(), owed.size(), MSG_NOSIGNAL);
      if (s < 0 && errno != EAGAIN) {
        owed_by_fd.erase(fd);
        ::close(fd);
        continue;
      }
      owed.erase(0, static_cast<size_t>(std::max<ssize_t>(s, 0)));
      epoll_event mod{owed.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, {.fd = fd}};
      if (!owed.empty() || (events[i].events & EPOLLOUT) != 0) {
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
      }
    }
  }
  return 0;
}

// --- ring: one io_uring_enter a round -----------------------------------------------------------

constexpr unsigned kBuffers = 1024;  // provided receive buffers, a power of two
constexpr unsigned kBufferSize = 4096;
constexpr uint16_t kGroup = 0;
constexpr uint64_t kAccept = uint64_t{1} << 62;
constexpr uint64_t kSend = uint64_t{1} << 61;  // or'ed with the descriptor

struct RingConnection {
  std::string sending;     // in flight; stays put until its completion
  std::string next;        // answers owed meanwhile
  bool read_done = false;  // the receive has ended: the peer closed or the socket failed
  bool full = false;       // the last send was not taken whole
};

class RingServer {
 public:
  bool Init(int listener) {
    io_uring_params p{};
    p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (::io_uring_queue_init_params(4096, &ring_, &p) != 0) return false;
    buffers_.resize(size_t{kBuffers} * kBufferSize);
    ring_buf_ =
        static_cast<io_uring_buf_ring*>(std::aligned_alloc(4096, kBuffers * sizeof(io_uring_buf)));
    ::io_uring_buf_ring_init(ring_buf_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(ring_buf_);
    reg.ring_entries = kBuffers;
    reg.bgid = kGroup;
    if (::io_uring_register_buf_ring(&ring_, &reg, 0) != 0) return false;
    for (unsigned i = 0; i < kBuffers; ++i) GiveBack(i, i);
    ::io_uring_buf_ring_advance(ring_buf_, kBuffers);
    listener_ = listener;
    Accept();
    return true;
  }

  int Serve(Clock::time_point end) {
    while (Clock::now() < end) {
      __kernel_timespec wait{};
      wait.tv_nsec = 200'000'000;  // the deadline is checked a few times a second
      io_uring_cqe* cqe = nullptr;
      // The round's sends complete within the submission (MSG_DONTWAIT): the wait is for one
      // event beyond them.
      ::io_uring_submit_and_wait_timeout(&ring_, &cqe, std::exchange(inline_sends_, 0) + 1, &wait,
                                         nullptr);
      unsigned head;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        Complete(*cqe);
      }
      ::io_uring_cq_advance(&ring_, seen);
      for (int fd : ready_) Flush(fd);
      ready_.clear();
    }
    return 0;
  }

 private:
  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {  // a full queue goes in now; the round's wait comes later
      ::io_uring_submit(&ring_);
      sqe = ::io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void GiveBack(unsigned id, int offset) {
    ::io_uring_buf_ring_add(ring_buf_, &buffers_[size_t{id} * kBufferSize], kBufferSize,
                            static_cast<uint16_t>(id), ::io_uring_buf_ring_mask(kBuffers), offset);
  }

  void Accept() {
    io_uring_sqe* sqe = Sqe();
    ::io_uring_prep_multishot_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ::io_uring_sqe_set_data64(sqe, kAccept);
  }

  void Receive(int fd) {
    io_uring_sqe* sqe = Sqe();
    ::io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    ::io_uring_sqe_set_data64(sqe, static_cast<uint64_t>(fd));
  }

  void Complete(const io_uring_cqe& cqe) {
    if (cqe.user_data == kAccept) {
      if (cqe.res >= 0) {
        NoDelay(cqe.res);
        conns_[cqe.res];
        Receive(cqe.res);
      }
      if ((cqe.flags & IORING_CQE_F_MORE) == 0) Accept();
      return;
    }
    if ((cqe.user_data & kSend) != 0) {
      Sent(static_cast<int>(cqe.user_data & ~kSend), cqe.res);
      return;
    }
    const int fd = static_cast<int>(cqe.user_data);
    RingConnection& c = conns_[fd];
    if (cqe.res > 0) {
      const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
      AddAnswers({&buffers_[size_t{id} * kBufferSize], static_cast<size_t>(cqe.res)}, &c.next);
      GiveBack(id, 0);
      ::io_uring_buf_ring_advance(ring_buf_, 1);
      ready_.push_back(fd);
    }
    if ((cqe.flags & IORING_CQE_F_MORE) != 0) return;
    if (cqe.res > 0 || cqe.res == -ENOBUFS) {
      Receive(fd);  // ended by the kernel, or every buffer was taken: receive again
      return;
    }
    c.read_done = true;
    CloseIfDone(fd);
  }

  void Flush(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    RingConnection& c = it->second;
    if (c.read_done || !c.sending.empty() || c.next.empty()) return;
    c.sending.swap(c.next);
    io_uring_sqe* sqe = Sqe();
    // A socket that took all so far is not waited for; one that was full is, by the kernel.
    const int wait = c.full ? 0 : MSG_DONTWAIT;
    if (!c.full) ++inline_sends_;
    ::io_uring_prep_send(sqe, fd, c.sending.data(), c.sending.size(), MSG_NOSIGNAL | wait);
    ::io_uring_sqe_set_data64(sqe, kSend | static_cast<uint64_t>(fd));
  }

  void Sent(int fd, int result) {
    RingConnection& c = conns_[fd];
    if (result == -EAGAIN) result = 0;
    if (result < 0) {
      // The receive still armed ends with the shutdown; the descriptor closes after it.
      c.sending.clear();
      c.next.clear();
      ::shutdown(fd, SHUT_RDWR);
      CloseIfDone(fd);
      return;
    }
    c.sending.erase(0, static_cast<size_t>(result));
    c.full = !c.sending.empty();
    if (c.full) {  // a part the socket did not take: the rest goes first
      c.next.insert(0, c.sending);
      c.sending.clear();
    }
    if (!CloseIfDone(fd)) ready_.push_back(fd);
  }

  // The descriptor closes once its receive has ended and no send of it is in flight: the kernel
  // holds their buffers until then.
  bool CloseIfDone(int fd) {
    RingConnection& c = conns_[fd];
    if (!c.read_done || !c.sending.empty()) return false;
    conns_.erase(fd);
    ::close(fd);
    return true;
  }

  io_uring ring_{};
  io_uring_buf_ring* ring_buf_ = nullptr;
  std::vector<char> buffers_;
  int listener_ = -1;
  std::unordered_map<int, RingConnection> conns_;
  std::vector<int> ready_;     // connections that owe answers this round
  unsigned inline_sends_ = 0;  // sends in the next submission that complete within it
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: chat-bare-server [--ring] [-p PORT] [-d SECONDS]\n");
    return 2;
  }
  const Clock::time_point end = Clock::now() + std::chrono::seconds(o.seconds);
  const int listener = Listen(o.port);
  if (!o.ring) return ServeEpoll(listener, end);
  static RingServer server;
  if (!server.Init(listener)) {
    std::fprintf(stderr, "chat-bare-server: this kernel refuses the ring\n");
    return 1;
  }
  return server.Serve(end);
}
