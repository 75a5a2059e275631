/*
 * Checks the listener's pure helpers with tables of inputs and expected results, and its accept
 * loop with real sockets on loopback. The loop runs on background threads or is stepped by hand; a
 * handler notes each connection's peer, executor and socket options under a mutex and wakes the
 * waiting test, then a coroutine drains the connection until the client ends it. Failures are
 * provoked in the kernel, by a port already held, a listening socket shut down or a lowered
 * descriptor limit, and read back from log lines caught in a pipe. Where a log is captured, the
 * threads must stop before the pipe's writing end closes.
 */
#include "chat/server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "chat/server/test_sockets.h"

#if defined(__SANITIZE_ADDRESS__)
#define CHAT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Kept in a nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test in the same condition.
#define CHAT_TEST_SANITIZED 1
#endif
#endif

namespace chat {
namespace {

#ifdef CHAT_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using asio::ip::tcp;

using net_test::Connect;
using net_test::HaveIpv6Loopback;
using net_test::kPatience;
using net_test::MakeAddress;
using net_test::ServerClosesAfterUs;

// Reads and drops whatever the peer sends, and closes the connection when the peer does.
void DiscardConnection(tcp::socket socket) {
  // The coroutine outlives this call, so the socket is held by a shared pointer that the lambda
  // captures.
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  asio::co_spawn(
      s->get_executor(),
      [s]() -> asio::awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
          asio::error_code ec;
          co_await s->async_read_some(asio::buffer(buf),
                                      asio::redirect_error(asio::use_awaitable, ec));
          // The peer's end of stream arrives as an error too, so an orderly close also leads to
          // the close below.
          if (ec) break;
        }
        asio::error_code ignored;
        s->close(ignored);
      },
      asio::detached);
}

// What the handler saw of one accepted connection.
struct Accepted {
  std::string peer;
  bool on_own_strand = false;
  // The -1 defaults match no value the tests expect, so an option that was never read cannot pass
  // for a right one.
  int nodelay = -1, keepalive = -1, idle = -1, interval = -1, count = -1;
};

int GetOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Collects the accepted connections, then drops their input until the peer closes.
class Recorder {
 public:
  // The handler keeps a plain pointer to this recorder, so the recorder must outlive the threads
  // that run the accept loop. The tests declare it before IoThreads, whose destructor joins them
  // first.
  ConnectionHandler Handler() {
    return [this](tcp::socket socket) {
      Accepted a;
      asio::error_code ec;
      a.peer = socket.remote_endpoint(ec).address().to_string();
      // By target_type: any_io_executor::target does not check the type.
      const asio::any_io_executor& ex = socket.get_executor();
      // This is the type that make_strand(io) yields; a socket accepted straight on the io_context
      // would carry its plain executor and compare unequal.
      a.on_own_strand = ex.target_type() == typeid(asio::strand<asio::io_context::executor_type>);
      // The options are read before the socket is moved on below, since a moved-from socket no
      // longer has the descriptor.
      int fd = socket.native_handle();
      a.nodelay = GetOption(fd, IPPROTO_TCP, TCP_NODELAY);
      a.keepalive = GetOption(fd, SOL_SOCKET, SO_KEEPALIVE);
      a.idle = GetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
      a.interval = GetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
      a.count = GetOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
      {
        std::lock_guard<std::mutex> lock(mu_);
        accepted_.push_back(a);
      }
      cv_.notify_all();
      DiscardConnection(std::move(socket));
    };
  }

  // Waits for the n-th accepted connection (1-based).
  bool WaitFor(size_t n, Accepted* out) {
    // The predicate also sees connections recorded before the wait began, so an early accept is
    // not missed. `n` must be at least 1, as it is turned into the index n - 1. A timeout gives
    // false and leaves `out` untouched.
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return accepted_.size() >= n; })) return false;
    *out = accepted_[n - 1];
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // In accept order, because one accept loop calls the handler for one connection at a time.
  // Guarded by mu_.
  std::vector<Accepted> accepted_;
};

// Runs an io_context on `n` threads until the object goes away.
class IoThreads {
 public:
  // The work guard keeps run() from returning while nothing is pending, so the threads stay until
  // Stop.
  IoThreads(asio::io_context& io, int n) : io_(io), guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { Stop(); }
  // After this no handler runs, so a test may close descriptors the log writes to. Clearing the
  // list makes the destructor's second call join nothing.
  void Stop() {
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST(NetErrorTextTest, NamesOperationAddressCallAndLowerCasedSystemText) {
  struct Case {
    std::string_view op, address, call;
    int err;
    std::string_view text;
  };
  const Case cases[] = {
      {"listen", ":8080", "bind", EADDRINUSE, "listen tcp :8080: bind: address already in use"},
      {"listen", ":8080", "bind", EACCES, "listen tcp :8080: bind: permission denied"},
      {"listen", ":8080", "socket", EAFNOSUPPORT,
       "listen tcp :8080: socket: address family not supported by protocol"},
      {"listen", ":0", "listen", EMFILE, "listen tcp :0: listen: too many open files"},
      {"accept", "[::]:8080", "accept", EMFILE,
       "accept tcp [::]:8080: accept: too many open files"},
      {"accept", "0.0.0.0:8080", "accept", ENFILE,
       "accept tcp 0.0.0.0:8080: accept: too many open files in system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(
        NetErrorText(c.op, c.address, c.call, asio::error_code(c.err, asio::system_category())),
        c.text);
  }
}

// One accept outcome after another and the pause each must give; a shortage of descriptors or
// memory pauses 5 ms, doubling to at most 1 s, until an accept succeeds.
TEST(AcceptBackoffTest, PausesGrowWhileAShortageLastsAndEndAtTheFirstSuccess) {
  const asio::error_code ok;
  const asio::error_code emfile(EMFILE, asio::system_category());
  const asio::error_code enfile(ENFILE, asio::system_category());
  const asio::error_code enobufs(ENOBUFS, asio::system_category());
  const asio::error_code enomem(ENOMEM, asio::system_category());
  const asio::error_code einval(EINVAL, asio::system_category());
  const asio::error_code eof = asio::error::eof;  // another category, same number space
  struct Step {
    asio::error_code ec;
    int pause_ms;
  };
  // The pause doubles across the different shortage codes: 5, 10, 20 and so on to 320, then 640 is
  // cut to 500. An error of another kind gives 0 but keeps the stored pause, so emfile after
  // einval is 500 again, and enomem 5, einval 0, eof 0 is followed by enobufs 10. Only a success
  // starts over at 5.
  const Step steps[] = {
      {ok, 0},       {emfile, 5},   {emfile, 10},  {enfile, 20},  {enobufs, 40}, {enomem, 80},
      {emfile, 160}, {emfile, 320}, {emfile, 500}, {emfile, 500}, {emfile, 500}, {einval, 0},
      {emfile, 500}, {ok, 0},       {enomem, 5},   {einval, 0},   {eof, 0},      {enobufs, 10},
      {ok, 0},       {ok, 0},       {einval, 0},   {enfile, 5},
  };
  AcceptBackoff backoff;
  int i = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(backoff.Next(step.ec).count(), step.pause_ms)
        << "step " << i << ": " << step.ec.message();
    ++i;
  }
}

TEST(HostPortTest, BracketsIpv6Hosts) {
  struct Case {
    const char* host;
    uint16_t port;
    std::string_view text;
  };
  const Case cases[] = {{"::", 8080, "[::]:8080"},
                        {"0.0.0.0", 8080, "0.0.0.0:8080"},
                        {"::1", 1, "[::1]:1"},
                        {"127.0.0.1", 65535, "127.0.0.1:65535"},
                        {"::ffff:127.0.0.1", 80, "[::ffff:127.0.0.1]:80"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An IPv4-mapped address is still an IPv6 address to HostPort, so it gets brackets like the
    // others.
    EXPECT_EQ(HostPort(tcp::endpoint(asio::ip::make_address(c.host), c.port)), c.text);
  }
}

TEST(ListenerTest, ServesIpv4AndIpv6ClientsOnOneSocket) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  rpc::Log log(null_fd);
  asio::io_context io(2);
  Listener listener(io, log);
  ASSERT_EQ(listener.Listen(0).text(), "");
  ASSERT_NE(listener.port(), 0);
  const bool v6 = HaveIpv6Loopback();
  EXPECT_EQ(listener.address(), (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(listener.port()));
  Recorder recorder;
  listener.Start(recorder.Handler());
  IoThreads threads(io, 2);

  struct Client {
    const char* host;
    std::string peer;  // as the server sees it
  };
  // On the dual-stack socket an IPv4 client shows up as an IPv4-mapped IPv6 address; on the plain
  // IPv4 socket it keeps its own form.
  std::vector<Client> clients = {{"127.0.0.1", v6 ? "::ffff:127.0.0.1" : "127.0.0.1"}};
  if (v6) clients.push_back({"::1", "::1"});
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(clients[i].host);
    int fd = Connect(clients[i].host, listener.port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Accepted a;
    // Clients connect one after another, each waited for, so client i is accepted connection i +
    // 1.
    ASSERT_TRUE(recorder.WaitFor(i + 1, &a));
    EXPECT_EQ(a.peer, clients[i].peer);
    EXPECT_TRUE(a.on_own_strand);
    EXPECT_EQ(a.nodelay, 1);
    EXPECT_EQ(a.keepalive, 1);
    EXPECT_EQ(a.idle, 15);
    EXPECT_EQ(a.interval, 15);
    EXPECT_EQ(a.count, 9);
    EXPECT_TRUE(ServerClosesAfterUs(fd));
    ::close(fd);
  }
  // The threads stop before null_fd is closed, since the accept loop may log to it until then.
  threads.Stop();
  ::close(null_fd);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: only the IPv4 client was tried";
}

TEST(ListenerTest, ReportsAPortThatIsTaken) {
  // Another program's socket on the IPv4 wildcard, without address reuse.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port field is still zero, so the system picks a free port, which getsockname reads back
  // below.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  asio::io_context io;
  Listener listener(io);
  // The holder has only the IPv4 wildcard, yet the listener's IPv6 socket clashes with it because
  // v6_only is off. Marking the address for reuse does not lift a clash with a socket that is
  // listening.
  EXPECT_EQ(listener.Listen(port).text(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  ::close(holder);
}

TEST(ListenerTest, BindsAgainWhileConnectionsItClosedWaitOutTheirLastMinute) {
  uint16_t port = 0;
  {
    // The inner scope destroys the first listener before the second binds, so only the closed
    // connection can still occupy the port.
    asio::io_context io;
    Listener listener(io);
    ASSERT_EQ(listener.Listen(0).text(), "");
    port = listener.port();
    // The server side closes first, so its end of the connection lingers on the port.
    bool closed = false;
    // Runs on this thread, inside run_one below, so a plain bool is enough.
    listener.Start([&](asio::ip::tcp::socket socket) {
      socket.close();
      closed = true;
    });
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Handlers are stepped singly because the accept loop starts another accept after each
    // connection, so run() would not return.
    while (!closed && io.run_one() > 0) {
    }
    EXPECT_TRUE(ServerClosesAfterUs(fd));
    ::close(fd);
  }
  asio::io_context io;
  Listener again(io);
  EXPECT_EQ(again.Listen(port).text(), "");
}

// Collects what is written to a pipe, on a thread of its own, until the writing end closes.
class PipeCollector {
 public:
  PipeCollector() {
    // A failed pipe leaves both ends at -1: the reader thread ends at once, and tests see it
    // through writer().
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    // Started in the constructor's body, when mu_, cv_ and text_ exist already; they are declared
    // after reader_ and so are built later than it.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while (fds_[0] >= 0 && (n = ::read(fds_[0], buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~PipeCollector() {
    // Closing the writing end makes the reader's read return 0, which lets the join finish; only
    // then is the reading end closed.
    CloseWriter();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  // Everything written so far, once the writer is closed.
  std::string CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
    // The join comes before text_ is read, so bytes still in the pipe are collected first.
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Waits until `n` lines have come.
  bool WaitForLines(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts lines from the very start of the capture, not from this call.
    return cv_.wait_for(lock, kPatience, [&] {
      return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) >= n;
    });
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Lowers the soft limit on open descriptors to the lowest free one, so that no new descriptor
// can be made, until destroyed.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    // dup returns the lowest free number. The soft limit is one above the highest number allowed,
    // so if 0 to 9 are open, dup gives 10, and a limit of 10 leaves no number to hand out.
    int lowest_free = ::dup(0);
    if (!ok_ || lowest_free < 0) return;
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { Restore(); }
  bool ok() const { return ok_; }
  void Restore() {
    // Only the soft limit was lowered, so an unprivileged process may raise it back. Clearing ok_
    // makes later calls do nothing.
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Gives the listening socket bound to `port`, found among this process's descriptors.
int FindListeningSocket(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Fails for numbers that are not open and for descriptors that are not sockets, which are
    // passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // Accepted connections share the listener's local port, so the port alone would not tell them
    // apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    uint16_t bound = ss.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (bound == port) return fd;
  }
  return -1;
}

// Every line of `logged` carries the date and time and then `want`; gives the number of lines.
size_t CountLinesOf(const std::string& logged, const std::string& want) {
  // The captured part includes the newline, so `want` must end with one.
  const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ([^\n]*\n)");
  size_t lines = 0;
  for (size_t pos = 0; pos < logged.size();) {
    size_t end = logged.find('\n', pos);
    // Leaving the loop here matters: npos + 1 wraps to 0 and would start the scan again.
    if (end == logged.npos) {
      ADD_FAILURE() << "unfinished line: " << logged.substr(pos);
      break;
    }
    std::smatch m;
    std::string one = logged.substr(pos, end + 1 - pos);
    if (!std::regex_match(one, m, line)) {
      ADD_FAILURE() << "no date and time: " << one;
    } else {
      EXPECT_EQ(m[1].str(), want);
    }
    ++lines;
    pos = end + 1;
  }
  return lines;
}

// A listening socket shut down under the loop fails every accept: each failure is logged and
// the accept is tried again at once, so the lines keep coming.
TEST(ListenerTest, LogsAFailedAcceptAndRetriesAtOnce) {
  // Declared first and so destroyed last: if an assertion returns early, the threads are joined
  // before the pipe closes.
  PipeCollector pipe;
  ASSERT_GE(pipe.writer(), 0);
  rpc::Log log(pipe.writer());
  asio::io_context io(1);
  Listener listener(io, log);
  ASSERT_EQ(listener.Listen(0).text(), "");
  Recorder recorder;
  listener.Start(recorder.Handler());
  IoThreads threads(io, 1);

  int fd = FindListeningSocket(listener.port());
  ASSERT_GE(fd, 0);
  // On Linux this ends the listening state while the descriptor stays open, so accept fails with
  // EINVAL, a code for which AcceptBackoff does not pause.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0) << std::strerror(errno);
  ASSERT_TRUE(pipe.WaitForLines(3));
  threads.Stop();
  std::string logged = pipe.CloseWriter();
  EXPECT_GE(CountLinesOf(logged, "Accept error: accept tcp " + listener.address() +
                                     ": accept: invalid argument\n"),
            3u);
}

// With no descriptor left, accepts fail; each failure is logged and retried after a short
// pause, and the waiting connection is served as soon as descriptors are free again.
TEST(ListenerTest, LogsFailedAcceptsAndServesWhenDescriptorsAreFreeAgain) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  PipeCollector pipe;
  ASSERT_GE(pipe.writer(), 0);
  rpc::Log log(pipe.writer());
  asio::io_context io(1);
  Listener listener(io, log);
  ASSERT_EQ(listener.Listen(0).text(), "");
  Recorder recorder;
  listener.Start(recorder.Handler());
  IoThreads threads(io, 1);

  const bool v6 = HaveIpv6Loopback();
  // The client's descriptor is made before the limit drops, as none can be made after.
  int client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_storage ss;
  socklen_t len = MakeAddress(v6 ? "::1" : "127.0.0.1", listener.port(), &ss);
  ASSERT_NE(len, 0u);

  std::string starved_text;
  {
    NoFreeDescriptors starve;
    ASSERT_TRUE(starve.ok());
    Listener starved(io, log);
    // Listen tries IPv6 and then IPv4; both opens are refused, and the text reports the second
    // refusal.
    starved_text = starved.Listen(0).text();
    // Needs no new descriptor: the kernel completes the handshake into the backlog, where the
    // connection waits while accepts fail.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    // Holds the shortage until a failure has been logged; without the wait the limit could be
    // lifted before any accept failed.
    ASSERT_TRUE(pipe.WaitForLines(1));
  }
  EXPECT_EQ(starved_text, "listen tcp :0: socket: too many open files");

  Accepted a;
  // The retry may first sit out a pause of up to 500 ms.
  ASSERT_TRUE(recorder.WaitFor(1, &a));
  EXPECT_TRUE(ServerClosesAfterUs(client));
  ::close(client);
  threads.Stop();
  std::string logged = pipe.CloseWriter();

  // Every line is the same accept error, and there is at least one.
  EXPECT_GE(CountLinesOf(logged, "Accept error: accept tcp " + listener.address() +
                                     ": accept: too many open files\n"),
            1u);
}

}  // namespace
}  // namespace chat
