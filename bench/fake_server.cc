// First, for asio's sake (see rpc/event_loop.h).
#include "chat/bench/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "chat/bench/bench_protocol.h"
#include "chat/bench/clock.h"
#include "chat/rpc/event_loop.h"

namespace chat_bench {
namespace {

// The fake server: the same canned answer to every request (the Response descriptor once per
// connection, then a header and the boolean true), on the server's own event loops (one per
// core, level-triggered epoll, the sends of a round submitted together), and like the server it
// accepts on the main thread and hands connections to the loops in turn. Whatever it costs per
// request is the floor of this kernel and loop design: reading a request and writing a reply,
// with no decoding, room or encoding.

class FakeConnection final : public rpc::EventLoop::Watcher, public rpc::EventLoop::Sender {
 public:
  FakeConnection(rpc::EventLoop* loop, int fd) : loop_(loop), fd_(fd) {}

  void Start() {
    if (!loop_->Watch(fd_, this, rpc::EventLoop::kIn)) {
      ::close(fd_);
      delete this;
    }
  }

  // The loop reads the round's ready sockets together where it can, as it does the server's.
  bool ReadFirst(uint32_t events, rpc::SendBatch::Read* read) override {
    if (closed_ || (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return false;
    *read = rpc::SendBatch::Read{fd_, got_.get(), kReadRoom, 0};
    return true;
  }
  void OnRead(ssize_t result) override { read_ = result; }

  void OnReady(uint32_t events) override {
    if ((events & EPOLLOUT) != 0 && !in_flight_) SendWire();
    if (!closed_ && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadRequests();
    DeleteIfDone();
  }

  void Abandon() override {
    ::close(fd_);
    delete this;
  }

  void OnSent(int result) override {
    in_flight_ = false;
    if (result < 0) {
      Close();
    } else if (!closed_) {
      Sent(static_cast<size_t>(result));
    }
    DeleteIfDone();
  }

 private:
  void ReadRequests() {
    // One read per round, as the server does, the loop's or its own: bytes left in the socket
    // are reported again.
    ssize_t r = read_.value_or(0);
    if (!std::exchange(read_, std::nullopt)) {
      r = ::recv(fd_, got_.get(), kReadRoom, MSG_DONTWAIT);
      if (r < 0) r = -errno;
    }
    if (r == -EAGAIN || r == -EINTR) return;
    if (r <= 0) {
      Close();
      return;
    }
    in_.insert(in_.end(), got_.get(), got_.get() + r);
    const uint8_t* q = in_.data();
    const uint8_t* e = q + in_.size();
    for (;;) {
      const uint8_t* m = q;
      uint64_t size;
      int64_t id;
      if (!GetUnsigned(&m, e, &size) || static_cast<uint64_t>(e - m) < size) break;
      const uint8_t* body = m;
      if (size > 0 && GetSigned(&body, m + size, &id) && id > 0) {
        if (odd_) {  // a request's argument: the request is whole
          if (!described_) out_ += FakeResponseDescriptor();
          described_ = true;
          out_ += FakeAnswer();
        }
        odd_ = !odd_;
      }
      q = m + size;
    }
    in_.erase(in_.begin(), in_.begin() + (q - in_.data()));
    if (wire_.empty()) SendWire();
  }

  // Sends what waits, through the loop's round when it takes it.
  void SendWire() {
    if (wire_.empty()) wire_.swap(out_);
    if (wire_.empty()) return;
    if (loop_->Send(fd_, wire_.data() + wire_off_, wire_.size() - wire_off_, this)) {
      in_flight_ = true;
      return;
    }
    ssize_t w = ::send(fd_, wire_.data() + wire_off_, wire_.size() - wire_off_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      Close();
      return;
    }
    Sent(w < 0 ? 0 : static_cast<size_t>(w));
  }

  void Sent(size_t n) {
    wire_off_ += n;
    if (wire_off_ < wire_.size()) {
      Want(rpc::EventLoop::kIn | rpc::EventLoop::kOut);  // the socket is full: wait for room
      return;
    }
    wire_.clear();
    wire_off_ = 0;
    Want(rpc::EventLoop::kIn);
    if (!out_.empty()) SendWire();
  }

  void Want(uint32_t want) {
    if (want != want_) loop_->Change(fd_, this, want);
    want_ = want;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    loop_->Forget(fd_, this);
  }

  // A closed connection's descriptor is closed once the ring no longer holds a send of its own
  // (whose number a new connection could otherwise take).
  void DeleteIfDone() {
    if (!closed_ || in_flight_) return;
    ::close(fd_);
    delete this;
  }

  rpc::EventLoop* loop_;
  int fd_;
  uint32_t want_ = rpc::EventLoop::kIn;
  static constexpr size_t kReadRoom = 65536;
  std::unique_ptr<uint8_t[]> got_ = std::make_unique<uint8_t[]>(kReadRoom);  // the loop's read
  std::optional<ssize_t> read_;  // what the loop's read got, until used
  std::vector<uint8_t> in_;
  Bytes out_;   // answers not yet handed to a send
  Bytes wire_;  // answers being sent
  size_t wire_off_ = 0;
  bool in_flight_ = false;
  bool closed_ = false;
  bool odd_ = false;  // a request header read, its argument not yet
  bool described_ = false;
};

}  // namespace

int FakeServer(const Options& o) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4096) != 0) {
    if (errno == EADDRINUSE) {
      std::fprintf(stderr, "chat-bench: fake server: port %d is in use by another program\n",
                   o.port);
    } else {
      std::fprintf(stderr, "chat-bench: fake server: cannot listen on 127.0.0.1:%d: %s\n", o.port,
                   std::strerror(errno));
    }
    return 1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("fake server on 127.0.0.1:%d\n", ntohs(sa.sin_port));
  std::fflush(stdout);

  {
    rpc::LoopThreads loops(o.threads_given ? static_cast<unsigned>(o.threads) : 0);
    const int64_t end = NowNs() + int64_t{o.seconds > 0 ? o.seconds : 600} * 1'000'000'000;
    for (int64_t now = NowNs(); now < end; now = NowNs()) {
      pollfd pf{lfd, POLLIN, 0};
      int wait_ms = static_cast<int>(std::min<int64_t>((end - now) / 1'000'000 + 1, 200));
      if (::poll(&pf, 1, wait_ms) <= 0) continue;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      rpc::EventLoop* loop = &loops.Next();
      loop->Post([loop, fd] { (new FakeConnection(loop, fd))->Start(); });
    }
  }  // the loops stop, and close the connections they hold
  ::close(lfd);
  return 0;
}

}  // namespace chat_bench
