/*
 * Brings the chat history up to a wanted length over one blocking connection. A join reports how
 * long the history is, the shortfall is sent in batches, and a leave ends the run. Each step waits
 * for all its answers before the next begins. Transport failures stop the run at once, while
 * errors carried in answers are collected and reported at the end.
 */
#include "chat/bench/history_fill.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chat/bench/bench_protocol.h"
#include "chat/bench/clock.h"

namespace chat_bench {
namespace {

// Blocking calls on one connection.
class BlockingConn {
 public:
  BlockingConn(const sockaddr_storage& addr, socklen_t len) {
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BlockingConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends `bytes` holding `calls` calls and waits for their answers (60 s at most). Gives the
  // last list length seen and the first error.
  bool Call(const Bytes& bytes, int calls, uint64_t* list_length, std::string* error) {
    // A send may take just part of the bytes, so the rest is offered again from the offset.
    for (size_t off = 0; off < bytes.size();) {
      ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    const int64_t deadline = NowNs() + int64_t{60} * 1'000'000'000;
    uint8_t buf[65536];
    while (calls > 0) {
      // The one-second timeout wakes a silent recv with EAGAIN, so that the deadline gets checked.
      timeval tv{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR) && NowNs() < deadline) continue;
      if (r <= 0) return false;
      in_.insert(in_.end(), buf, buf + r);
      // The callback runs once per answer, and an error answer still counts towards the calls
      // awaited.
      ptrdiff_t used = reader_.Feed(in_.data(), in_.size(), [&](const ResponseReader::Answer& a) {
        if (!a.error.empty() && error->empty()) *error = a.error;
        *list_length = a.list_length;
        --calls;
      });
      if (used < 0) return false;
      // Bytes of an answer that is still incomplete stay for the next recv to extend.
      in_.erase(in_.begin(), in_.begin() + used);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<uint8_t> in_;
  ResponseReader reader_;
};

}  // namespace

bool Fill(const Options& o, const sockaddr_storage& addr, socklen_t len) {
  BlockingConn c(addr, len);
  if (!c.ok()) return false;
  uint64_t history = 0;
  std::string error;
  const std::string me = "bench-fill";
  if (!c.Call(Prologue() + Join(me), 1, &history, &error)) return false;
  // With a fill of 10000 and a join that reports 400, 9599 sends and the leave make up the
  // difference. A zero or negative result skips the loop.
  int64_t sends = int64_t{o.fill} - static_cast<int64_t>(history) - 1;  // the leave adds one
  const std::string content(static_cast<size_t>(o.size), 'x');
  const Bytes one = Send(me, content);
  // Kept apart from the join's count, which the note at the end still needs.
  uint64_t ignored;
  while (sends > 0) {
    // Call writes a whole batch before it reads, so the cap bounds the answers left waiting: 2500
    // sends go as 1000, 1000 and 500.
    int chunk = static_cast<int>(std::min<int64_t>(sends, 1000));
    Bytes batch;
    for (int i = 0; i < chunk; ++i) batch += one;
    if (!c.Call(batch, chunk, &ignored, &error)) return false;
    sends -= chunk;
  }
  if (!c.Call(Leave(me), 1, &ignored, &error)) return false;
  if (!error.empty()) {
    std::fprintf(stderr, "chat-bench: filling the history: %s\n", error.c_str());
    return false;
  }
  if (history + 1 > static_cast<uint64_t>(o.fill) && !o.quiet && !o.csv) {
    std::printf("note: the history already held %llu messages\n",
                static_cast<unsigned long long>(history));
  }
  return true;
}

}  // namespace chat_bench
