// Runs the built chat-server binary. These tests use the fixed port 8080, so they live in a test
// executable of their own that never runs beside another user of that port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "chat/process/child.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/server/test_sockets.h"
#include "chat/server/testing/response_reader.h"

namespace chat {
namespace {

using net_test::HaveIpv6Loopback;
using net_test::kPatience;
using net_test::MakeAddress;

constexpr char kBinary[] = CHAT_SERVER_BINARY;
const char kTimePrefix[] = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";

// The server binary as a child process with its standard output and standard error on pipes.
// The destructor kills the child by its pid and reaps it, whatever the test did.
class ServerProcess {
 public:
  ServerProcess() {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    // Its open-file limit below the hard limit, so that a test can see the server raise it.
    child_ = process::Child::Start({kBinary},
                                   {.stdout_fd = out[1], .stderr_fd = err[1], .open_files = 256});
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (!child_.started()) Close();
  }
  ~ServerProcess() {
    Kill();
    Close();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }

  // Reads standard error until it holds a line feed or ends; false when nothing came in time.
  bool ReadErrLine(std::string* line) {
    for (;;) {
      size_t nl = err_text_.find('\n');
      if (nl != std::string::npos) {
        *line = err_text_.substr(0, nl + 1);
        err_text_.erase(0, nl + 1);
        return true;
      }
      if (ReadSome(err_, &err_text_) != Read::kData) {
        *line = std::move(err_text_);
        err_text_.clear();
        return !line->empty();
      }
    }
  }

  // Everything not yet read from standard error, up to its end. REQUIRES: the child ended.
  std::string RestOfErr() {
    while (ReadSome(err_, &err_text_) == Read::kData) {
    }
    return std::exchange(err_text_, {});
  }
  // Everything the child wrote to standard output. REQUIRES: the child ended.
  std::string Out() {
    std::string text;
    while (ReadSome(out_, &text) == Read::kData) {
    }
    return text;
  }

  // Waits for the child to end by itself; gives its wait status, or -1 when it did not end in
  // time (it is then killed).
  int Wait() {
    // The child's end closes its standard error.
    Read r;
    while ((r = ReadSome(err_, &err_text_)) == Read::kData) {
    }
    if (r == Read::kTimeout || !child_.started()) {
      Kill();
      return -1;
    }
    return child_.Wait();
  }

  // Closes our end of the child's standard error: its log writes fail from then on.
  void CloseErr() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
  }
  // Whether the child is still running.
  bool Running() { return child_.Running(); }

  // Ends the child by its pid and reaps it.
  void Kill() { child_.Kill(); }

 private:
  enum class Read { kData, kEnd, kTimeout };

  // Appends what `fd` has, waiting for it at most kPatience.
  static Read ReadSome(int fd, std::string* to) {
    if (fd < 0) return Read::kEnd;
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(kPatience.count() * 1000))) < 0 &&
           errno == EINTR) {
    }
    if (ready == 0) return Read::kTimeout;
    if (ready < 0) return Read::kEnd;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return Read::kEnd;
    to->append(buf, static_cast<size_t>(n));
    return Read::kData;
  }

  void Close() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
  }

  process::Child child_;
  int out_ = -1;
  int err_ = -1;
  std::string err_text_;
};

// A listening socket of another program on port 8080.
class PortHolder {
 public:
  explicit PortHolder(const char* host) {
    sockaddr_storage ss;
    socklen_t len = MakeAddress(host, 8080, &ss);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (ss.ss_family == AF_INET6) {
      int off = 0;  // dual-stack, like the server itself
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Binds past connections of earlier tests that still linger on the port; once listening,
    // the socket holds the port against the server all the same.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      held_ = ::listen(fd_, 1) == 0;
    } else {
      // Taken already by someone else: held all the same.
      held_ = errno == EADDRINUSE;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(ProcessTest, PortTakenGivesOneListenErrorLineAndStatusOne) {
  const std::regex want(std::string(kTimePrefix) +
                        "Listen error:listen tcp :8080: bind: address already in use\n");
  for (const char* host : {"0.0.0.0", "127.0.0.1", "::"}) {
    SCOPED_TRACE(host);
    if (host[0] == ':' && !HaveIpv6Loopback()) continue;
    PortHolder holder(host);
    ASSERT_TRUE(holder.held()) << std::strerror(errno);
    ServerProcess server;
    ASSERT_TRUE(server.started());
    int status = server.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = server.RestOfErr();
    EXPECT_TRUE(std::regex_match(err, want)) << err;
    EXPECT_EQ(server.Out(), "");
  }
}

// The server's first line of standard error is the start line.
::testing::AssertionResult WroteTheStartLine(ServerProcess& server) {
  std::string line;
  if (!server.started()) return ::testing::AssertionFailure() << "the server did not start";
  if (!server.ReadErrLine(&line)) return ::testing::AssertionFailure() << "no line came";
  if (!std::regex_match(line,
                        std::regex(std::string(kTimePrefix) + "Chat server started on :8080\n"))) {
    return ::testing::AssertionFailure() << line << "(is port 8080 free?)";
  }
  return ::testing::AssertionSuccess();
}

TEST(ProcessTest, NormalStartWritesTheStartLineFirstAndServesBothFamilies) {
  ServerProcess server;
  ASSERT_TRUE(WroteTheStartLine(server));
  std::string line;

  // The open-file limit is raised to the hard limit, for many connections.
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  std::string row;
  std::smatch m;
  bool found = false;
  while (std::getline(limits, row)) {
    if (std::regex_match(row, m, std::regex("Max open files +(\\S+) +(\\S+) +files *"))) {
      found = true;
      EXPECT_EQ(m[1].str(), m[2].str());
    }
  }
  EXPECT_TRUE(found);

  // One client over IPv4 and one over IPv6 join through the same listener.
  struct Client {
    const char* host;
    std::string id;
  };
  std::vector<Client> clients = {{"127.0.0.1", "four"}};
  if (HaveIpv6Loopback()) clients.push_back({"::1", "six"});
  for (size_t i = 0; i < clients.size(); ++i) {
    const Client& c = clients[i];
    SCOPED_TRACE(c.host);
    rpc::testing::RawClient client(8080, c.host);
    ASSERT_GE(client.fd(), 0) << std::strerror(errno);
    ASSERT_TRUE(client.Send(rpc::testing::RequestBytes().Add("ChatServer.Join", 7, c.id).Take()));
    client.ShutdownSend();
    bool closed = false;
    std::vector<chat::testing::DecodedResponse> responses =
        chat::testing::DecodeResponses(client.ReadToEnd(&closed));
    EXPECT_TRUE(closed);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].header.ServiceMethod, "ChatServer.Join");
    EXPECT_EQ(responses[0].header.Seq, 7u);
    EXPECT_EQ(responses[0].header.Error, "");
    ASSERT_EQ(responses[0].list.size(), i + 1);
    EXPECT_EQ(responses[0].list.back().UserID, "SYSTEM");
    EXPECT_EQ(responses[0].list.back().Content, "User [" + c.id + "] joined");
    ASSERT_TRUE(server.ReadErrLine(&line));
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string(kTimePrefix) + "User \\[" + c.id +
                         "\\] joined\\. Total clients: " + std::to_string(i + 1) + "\n")))
        << line;
  }

  server.Kill();
  EXPECT_EQ(server.RestOfErr(), "");
  EXPECT_EQ(server.Out(), "");
}

TEST(ProcessTest, KeepsServingWhenItsLogCanNoLongerBeWritten) {
  ServerProcess server;
  ASSERT_TRUE(WroteTheStartLine(server));
  server.CloseErr();  // whoever read the log has gone away

  for (std::string id : {"first", "second"}) {
    SCOPED_TRACE(id);
    rpc::testing::RawClient client(8080, "127.0.0.1");
    ASSERT_GE(client.fd(), 0) << std::strerror(errno);
    ASSERT_TRUE(client.Send(rpc::testing::RequestBytes().Add("ChatServer.Join", 1, id).Take()));
    client.ShutdownSend();
    bool closed = false;
    std::vector<chat::testing::DecodedResponse> responses =
        chat::testing::DecodeResponses(client.ReadToEnd(&closed));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].header.Error, "");
    EXPECT_EQ(responses[0].list.back().Content, "User [" + id + "] joined");
  }
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace chat
