// Small blocking-socket helpers for the tests of the listener and of the server process.
#ifndef SERVER_TEST_SOCKETS_H_
#define SERVER_TEST_SOCKETS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace chat::net_test {

// How long a test waits for something that takes milliseconds on a healthy machine.
inline constexpr std::chrono::seconds kPatience{60};

// Whether this host can bind the IPv6 loopback address.
inline bool HaveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Fills *ss with the numeric address `host` ("127.0.0.1", "::1", "0.0.0.0", "::") and `port`;
// gives the address length, or 0 when `host` is no numeric address.
inline socklen_t MakeAddress(const char* host, uint16_t port, sockaddr_storage* ss) {
  *ss = {};
  if (std::strchr(host, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    return ::inet_pton(AF_INET6, host, &a->sin6_addr) == 1 ? sizeof *a : 0;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  return ::inet_pton(AF_INET, host, &a->sin_addr) == 1 ? sizeof *a : 0;
}

// A blocking client socket connected to host:port, or -1 with errno set.
inline int Connect(const char* host, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = MakeAddress(host, port, &ss);
  if (len == 0) return -1;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Closes our sending side and waits for the server to close its own: the connection was
// accepted and served to its end.
inline bool ServerClosesAfterUs(int fd) {
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::shutdown(fd, SHUT_WR);
  char c;
  return ::read(fd, &c, 1) == 0;
}

}  // namespace chat::net_test

#endif  // SERVER_TEST_SOCKETS_H_
