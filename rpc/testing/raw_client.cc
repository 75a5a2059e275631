/*
 * Talks to a server over a real TCP socket with blocking calls, and builds the request bytes to
 * send. The reads poll before each recv, against a deadline fixed when the call starts, so a slow
 * trickle of bytes cannot extend the wait. RequestBytes runs an encoder into an in-memory sink,
 * and Take empties the sink while the encoder keeps its state.
 */
#include "chat/rpc/testing/raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace rpc::testing {
namespace {

// How long a read may wait for the server before the test gives up on it.
constexpr int kReadTimeoutMs = 60'000;

}  // namespace

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs. Other characters are skipped without
  // resetting it, so "1 6" gives 0x16: 1 is held, the space passes, then 1 * 16 + 6 = 22.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

RawClient::RawClient(uint16_t port, const std::string& address) {
  // A colon appears in IPv6 addresses but not in dotted IPv4 ones.
  bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  EXPECT_EQ(rc, 0) << std::strerror(errno);
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error; otherwise SIGPIPE would by
    // default kill the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

void RawClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

Bytes RawClient::Read(size_t n) {
  Bytes out(n);
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "timed out reading " << n << " bytes, got " << got;
      break;
    }
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // An ended or reset connection is not a failure here; the caller sees it as a short result.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // Cuts off the zero-filled part that was never received.
  out.resize(got);
  return out;
}

Bytes RawClient::ReadToEnd(bool* closed) {
  Bytes out;
  uint8_t buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  if (closed != nullptr) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "timed out waiting for the server to close; got " << out.size() << " bytes";
      return out;
    }
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset counts as closed just as an orderly end does; only the timeout leaves *closed false.
    if (r <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.insert(out.end(), buf, buf + r);
  }
}

Bytes SendAndReadToEnd(uint16_t port, std::span<const uint8_t> requests) {
  RawClient client(port);
  EXPECT_TRUE(client.Send(requests));
  // Only the sending half ends, so the server sees the end of the requests while its replies can
  // still arrive.
  client.ShutdownSend();
  bool closed = false;
  Bytes got = client.ReadToEnd(&closed);
  EXPECT_TRUE(closed);
  return got;
}

class RequestBytes::Sink : public stream::Destination {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return base::Status();
  }
  Bytes bytes_;
};

// The encoder holds a plain pointer to the sink, so the sink is created first and, as the earlier
// member, destroyed last.
RequestBytes::RequestBytes()
    : sink_(std::make_unique<Sink>()),
      encoder_(std::make_unique<stream::StreamEncoder>(sink_.get())) {}

// Defined here because unique_ptr needs the complete Sink type to delete it.
RequestBytes::~RequestBytes() = default;

void RequestBytes::Write(const void* value, const stream::TypeInfo& type) {
  base::Status s = encoder_->WriteValue(value, type);
  EXPECT_TRUE(s.ok()) << s.text();
}

Bytes RequestBytes::Take() {
  Bytes out;
  out.swap(sink_->bytes_);
  return out;
}

}  // namespace rpc::testing
