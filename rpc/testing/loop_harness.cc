/*
 * Plays the client side of each connection by hand and turns the loop in between. Connect gives
 * one end of a socket pair to the server and keeps the other in a list, which Close and the
 * destructor use to close it once. The sending and reading helpers alternate a non-blocking socket
 * call with one round, so waiting is counted in rounds.
 */
#include "chat/rpc/testing/loop_harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace rpc::testing {

LoopHarness::LoopHarness(const ServiceRegistry& registry, ConnectionOptions options, bool use_ring)
    : registry_(registry), options_(options), loop_(use_ring) {
  // No clock: a test ticks the pace clock itself (EventLoop::PaceTick).
  loop_.set_pace_period(std::chrono::milliseconds(0));
}

LoopHarness::~LoopHarness() {
  for (int fd : clients_) ::close(fd);
}

int LoopHarness::Connect(int* server_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::system_category(), "socketpair");
  }
  if (server_end != nullptr) *server_end = fds[0];
  ConnectionServer::Start(loop_, registry_, fds[0], options_);
  clients_.push_back(fds[1]);
  return fds[1];
}

void LoopHarness::Close(int client) {
  auto it = std::find(clients_.begin(), clients_.end(), client);
  // A number not in the list is ignored, since the kernel may have reused it for an unrelated
  // file.
  if (it == clients_.end()) return;
  ::close(client);
  clients_.erase(it);
}

bool LoopHarness::Settle() {
  for (size_t round = 0; round < kMaxRounds; ++round) {
    if (RunOnce() == 0) return true;
  }
  return false;
}

bool LoopHarness::ReadSome(int client, std::vector<uint8_t>* got) {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got->insert(got->end(), buf, buf + n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty socket means drained for now; any other error counts as the end of the stream.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool LoopHarness::SendAll(int client, std::span<const uint8_t> bytes, std::vector<uint8_t>* got) {
  // Counts consecutive rounds without progress, so a long send that keeps moving is not cut off.
  size_t idle = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      idle = 0;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    } else if (++idle > kMaxRounds) {
      return false;
    }
    if (got != nullptr) (void)ReadSome(client, got);
    RunOnce();
  }
  return true;
}

bool LoopHarness::ReadToEnd(int client, std::vector<uint8_t>* got) {
  for (size_t round = 0; round < kMaxRounds; ++round) {
    // ReadSome appends the remaining bytes before it reports the end, so the last ones are kept.
    if (!ReadSome(client, got)) return true;
    RunOnce();
  }
  return false;
}

}  // namespace rpc::testing
