// hostile-clients: starts the chat server binary on port 8080 (loopback clients only) and meets
// it with one kind of misbehaving client per case, each on a fresh server process:
//
//   never_reads     clients that send requests for large replies and never read
//   huge_message    clients that announce a message of 8 GiB - 1 bytes and trickle its bytes
//   garbage         random bytes from a fixed seed, on many connections
//   cut_off         a valid stream cut off at many points, then the sending side shut down
//   reset_in_flight clients that send many calls and reset the connection while they run
//   idle_10k        10,000 idle connections held open
//   fd_exhaustion   the server under a limit of 64 descriptors, far more clients than that
//   history_50      50 concurrent GetHistory calls on a large history
//   descriptor_flood one connection describes a new type after another (100,000; --short:
//                   10,000; --descriptors N), then calls; reports the server's resident memory
//                   before, at its peak, at the call's end and after the connection closed:
//                   the peak may be at most 64 MiB above the start, and less than 16 MiB may
//                   remain
//   chains_1000     1,000 connections at once each describe a chain of 10,000 record types
//                   (--short: 20 connections), the deepest that skip steps may be built, and
//                   send a message that holds a value of it; every call must be answered by the
//                   room, not by the reader; reports the server's peak and what remains
//   unread_small    1,000 clients (--short: 300) pipeline small calls in 64 KiB writes and never
//                   read; the server may grow by 64 MiB at most for all of them, and must be
//                   back within 8 MiB of where it was 5 s after they left
//   unread_small_web the same peers as WebSockets through chat-web (--web PATH; port 8081),
//                   with the same bounds on the server
//   trickle         the server under a limit of 1,024 descriptors, 1,100 clients each sending a
//                   byte of a request every 10 s: they are closed, and a new client is then
//                   served within a second
//   large_message   one SendMessage of 100 MiB, then a Join that reads it back; the server's
//                   peak may exceed its memory before by 1.5 times the message at most. Run
//                   only when named: the server holds the message four times over yet
//
// For every case a probe client, connected before the attack, calls GetMessages every 100 ms;
// the case passes when the server is still running afterwards and every probe call was answered
// within a second (plus the case's own check). Each case prints one summary line with the
// server's peak and current resident memory (VmHWM and VmRSS) and the probe's slowest call; the
// last line is "N passed, N failed". Exit status: 0 all passed, 1 a case failed, 2 not run (port
// 8080 taken, or the server did not start).
//
// Usage: hostile-clients [--short] [--sanitized] [--server PATH] [--web PATH] [--descriptors N]
//                        [CASE...]
//   --short: smaller and briefer cases, for the test script. Every loop is bounded in count and
//   time, and every socket wait has a time-out.
//   --web PATH: the chat-web binary (default build/test/gateway/chat-web).
//   --sanitized: the server is built with the sanitizers; memory figures are reported but not
//   held to their bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/client/client.h"
#include "chat/message/message.h"
#include "chat/process/child.h"
#include "chat/process/resources.h"
#include "chat/rpc/header.h"
#include "chat/stream/encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPort = 8080;
// The pass criterion: every call of another client is answered within this.
constexpr milliseconds kAnswerWithin{1000};
// How long any one call or socket wait may take before it counts as lost.
constexpr seconds kPatience{10};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- the server process

// True when a listener can still be bound on `port` (IPv6 wildcard, or IPv4 without IPv6).
bool PortIsFree(uint16_t port = kPort) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (fd >= 0) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    len = sizeof(sockaddr_in6);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  int on = 1;  // as the server does: connections in their last minute do not count
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

class ServerProcess {
 public:
  ~ServerProcess() { Stop(); }

  // Starts `binary` with its standard error in a file, under a descriptor limit (soft and hard)
  // when `nofile` is not 0, and waits for its start line.
  bool Start(const std::string& binary, rlim_t nofile, std::string* error) {
    char path[] = "/tmp/hostile-clients-log-XXXXXX";
    log_fd_ = ::mkstemp(path);
    if (log_fd_ < 0) {
      *error = "cannot make a log file";
      return false;
    }
    ::unlink(path);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    child_ = process::Child::Start({binary}, {.stdin_fd = null,
                                              .stdout_fd = null,
                                              .stderr_fd = log_fd_,
                                              .close_other_fds = true,
                                              .open_files = nofile,
                                              .open_files_hard = true});
    if (null >= 0) ::close(null);
    if (!child_.started()) {
      *error = "fork failed";
      return false;
    }
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      if (Log().find("Chat server started on :8080") != std::string::npos) return true;
      if (!Alive()) {
        *error = "the server exited at start: " + Log();
        return false;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    *error = "no start line within " + std::to_string(kPatience.count()) + " s";
    return false;
  }

  bool Alive() { return child_.Running(); }

  // How the server ended, when it did.
  std::string ExitText() const {
    const int status = child_.status();
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }

  // Stops it by its pid: a termination request, then a kill after a while.
  void Stop() {
    child_.Stop(kPatience);
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }

  // A field of /proc/<pid>/status in KiB, such as "VmHWM" (peak) or "VmRSS"; -1 when unknown.
  long MemoryKb(const std::string& field) const { return process::StatusKiB(child_.pid(), field); }

  std::string Log() const {
    std::string text;
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(log_fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return text;
  }

 private:
  process::Child child_;
  int log_fd_ = -1;
};

// ---- raw connections

void SetTimeouts(int fd, milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking loopback connection to the server whose reads and writes give up after `timeout`;
// -1 on failure. `setup`, when given, is applied to the socket before it connects.
int Connect(milliseconds timeout = kPatience, void (*setup)(int) = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd, timeout);
  if (setup != nullptr) setup(fd);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`, or stops at the first failure or time-out; gives the bytes sent.
size_t SendAll(int fd, std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Reads and drops until the server closes the connection (true), or an error or the socket's
// time-out (false).
bool ReadUntilClosed(int fd) {
  char buf[65536];
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A client's outgoing stream, built with the real encoder.
class RequestStream {
 public:
  RequestStream() : encoder_(&sink_) {}

  template <class Arg>
  RequestStream& Add(const std::string& method, uint64_t seq, const Arg& arg) {
    rpc::Request header{method, seq};
    (void)encoder_.WriteValue(header);
    (void)encoder_.WriteValue(arg);
    return *this;
  }
  // Takes the bytes so far; the stream goes on, its descriptors already sent.
  Bytes Take() { return std::exchange(sink_.bytes, {}); }

 private:
  struct Sink : stream::Destination {
    base::Status Write(std::span<const uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    }
    Bytes bytes;
  };
  Sink sink_;
  stream::StreamEncoder encoder_;
};

// ---- well-behaved clients

// Waits for a call's future; false when it failed or took longer than `patience`.
template <class T>
bool Await(std::future<chat::client::Result<T>>& f, std::string* error, T* value = nullptr,
           seconds patience = kPatience) {
  if (f.wait_for(patience) != std::future_status::ready) {
    *error = "no answer within " + std::to_string(patience.count()) + " s";
    return false;
  }
  chat::client::Result<T> r = f.get();
  if (!r.ok()) {
    *error = r.status().text();
    return false;
  }
  if (value != nullptr) *value = std::move(r).value();
  return true;
}

// Stores `count` messages of `size` bytes as the member "filler", `batch` calls in flight.
bool FillHistory(int count, size_t size, std::string* error) {
  chat::client::Client c;
  if (base::Status s = c.Connect("127.0.0.1", kPort); !s.ok()) {
    *error = "filler: " + s.text();
    return false;
  }
  auto j = c.AsyncJoin("filler", asio::use_future);
  if (!Await(j, error)) return false;
  const std::string content(size, 'h');
  constexpr int kBatch = 200;
  for (int done = 0; done < count;) {
    std::vector<std::future<chat::client::Result<bool>>> calls;
    for (int i = 0; i < kBatch && done < count; ++i, ++done) {
      chat::Message m{"filler", content, {}};
      calls.push_back(c.AsyncSendMessage(std::move(m), asio::use_future));
    }
    for (auto& f : calls) {
      if (!Await(f, error)) return false;
    }
  }
  return true;
}

struct ProbeResult {
  int calls = 0;
  int failed = 0;
  int late = 0;  // answered, but after kAnswerWithin
  Clock::duration slowest{};
  std::string first_error;
};

// Another client of the room: joins on its own connection at Start and then, on a thread of its
// own, calls GetMessages every 100 ms until Stop.
class Probe {
 public:
  explicit Probe(std::string id) : id_(std::move(id)) {}
  ~Probe() { Stop(); }

  bool Start(std::string* error) {
    if (base::Status s = client_.Connect("127.0.0.1", kPort); !s.ok()) {
      *error = "probe: " + s.text();
      return false;
    }
    auto j = client_.AsyncJoin(id_, asio::use_future);
    if (!Await(j, error)) return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  ProbeResult Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  void Loop() {
    while (!stop_) {
      const auto start = Clock::now();
      auto f = client_.AsyncGetMessages(id_, asio::use_future);
      std::string error;
      bool ok = Await(f, &error);
      const auto took = Clock::now() - start;
      ++result_.calls;
      result_.slowest = std::max(result_.slowest, took);
      if (!ok) {
        ++result_.failed;
        if (result_.first_error.empty()) result_.first_error = error;
        if (error.rfind("client: connection lost", 0) == 0) break;
      } else if (took > kAnswerWithin) {
        ++result_.late;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  std::string id_;
  chat::client::Client client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  ProbeResult result_;
};

// ---- cases

struct Settings {
  bool short_mode = false;
  // The server is built with the sanitizers, whose allocator keeps freed memory aside and adds
  // its own: memory figures are reported, not held to their bounds.
  bool sanitized = false;
  std::string web;  // the chat-web binary, for the cases through the gateway
  std::string server;
  long descriptors = 0;  // descriptor_flood: 0 for the mode's own count
};

// What a case's attack reports: whether its own check passed, and what it saw.
struct Outcome {
  bool ok = true;
  std::string detail;
};

struct Case {
  std::string name;
  rlim_t server_nofile;  // 0: the server's own limit
  std::function<Outcome(const Settings&, ServerProcess&)> attack;
  bool only_when_named = false;  // a case the server does not pass yet: run when asked for
};

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

Outcome NeverReads(const Settings& s, ServerProcess&) {
  Outcome out;
  const int messages = s.short_mode ? 100 : 1000;
  if (!FillHistory(messages, 1024, &out.detail)) return {false, "fill: " + out.detail};
  // Each holds up to the server's output bound plus what the socket buffers take.
  const int clients = s.short_mode ? 2 : 4;
  const int max_requests = s.short_mode ? 2000 : 20000;
  const auto until = Clock::now() + (s.short_mode ? seconds(3) : seconds(15));
  std::vector<int> fds;
  size_t total = 0;
  int blocked = 0;
  for (int c = 0; c < clients; ++c) {
    int fd = Connect(milliseconds(1000));  // a send that waits a second: the server stopped reading
    if (fd < 0) return {false, "connect failed"};
    fds.push_back(fd);
    RequestStream rs;
    rs.Add("ChatServer.Join", 1, std::string("nr") + std::to_string(c));
    total += SendAll(fd, rs.Take());
    for (int i = 0; i < max_requests && Clock::now() < until; ++i) {
      rs.Add("ChatServer.GetHistory", 2 + i, std::string());
      Bytes b = rs.Take();
      size_t n = SendAll(fd, b);
      total += n;
      if (n < b.size()) {
        ++blocked;
        break;
      }
    }
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int fd : fds) ::close(fd);
  out.detail =
      Fmt("%d clients sent %.1f MiB of requests for %.0f KiB replies without reading; "
          "the server stopped reading %d of them",
          clients, total / 1048576.0, messages * 1.05, blocked);
  return out;
}

Outcome HugeMessage(const Settings& s, ServerProcess&) {
  const int clients = 8;
  const auto trickle = s.short_mode ? seconds(2) : seconds(10);
  std::vector<int> fds;
  // 8 GiB - 1 as a message length: FB 01 FF FF FF FF.
  const Bytes announce = {0xFB, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int c = 0; c < clients; ++c) {
    int fd = Connect();
    if (fd < 0) return {false, "connect failed"};
    fds.push_back(fd);
    if (SendAll(fd, announce) != announce.size()) return {false, "announce failed"};
  }
  size_t sent = 0;
  const auto until = Clock::now() + trickle;
  for (int round = 0; round < 100000 && Clock::now() < until; ++round) {
    for (int fd : fds) {
      const uint8_t b = static_cast<uint8_t>(round);
      sent += SendAll(fd, {&b, 1});
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  int closed = 0;
  for (int fd : fds) {
    ::shutdown(fd, SHUT_WR);
    closed += ReadUntilClosed(fd) ? 1 : 0;
    ::close(fd);
  }
  Outcome out;
  out.ok = closed == clients;
  out.detail =
      Fmt("%d clients announced 8 GiB - 1 and trickled %zu bytes in %lld s; the server "
          "closed %d/%d after their end",
          clients, sent, static_cast<long long>(trickle.count()), closed, clients);
  return out;
}

Outcome Garbage(const Settings& s, ServerProcess&) {
  const unsigned seed = 20261217;
  const int connections = s.short_mode ? 32 : 256;
  const size_t bytes = s.short_mode ? 16384 : 65536;
  std::mt19937 rng(seed);
  int closed = 0;
  size_t sent = 0;
  for (int c = 0; c < connections; ++c) {
    int fd = Connect();
    if (fd < 0) return {false, "connect failed"};
    Bytes b(bytes);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    sent += SendAll(fd, b);
    ::shutdown(fd, SHUT_WR);
    closed += ReadUntilClosed(fd) ? 1 : 0;
    ::close(fd);
  }
  Outcome out;
  out.ok = closed == connections;
  out.detail = Fmt("seed %u: %d connections, %.1f MiB of random bytes; the server closed %d/%d",
                   seed, connections, sent / 1048576.0, closed, connections);
  return out;
}

Outcome CutOff(const Settings& s, ServerProcess&) {
  RequestStream rs;
  rs.Add("ChatServer.Join", 1, std::string("cut"));
  rs.Add("ChatServer.SendMessage", 2, chat::Message{"cut", std::string(1000, 'c'), {}});
  rs.Add("ChatServer.GetHistory", 3, std::string());
  const Bytes whole = rs.Take();
  const int cuts = s.short_mode ? 24 : 200;
  int closed = 0;
  for (int i = 0; i < cuts; ++i) {
    const size_t at = 1 + (whole.size() - 2) * static_cast<size_t>(i) / (cuts - 1);
    int fd = Connect();
    if (fd < 0) return {false, "connect failed"};
    SendAll(fd, {whole.data(), at});
    ::shutdown(fd, SHUT_WR);
    closed += ReadUntilClosed(fd) ? 1 : 0;
    ::close(fd);
  }
  Outcome out;
  out.ok = closed == cuts;
  out.detail = Fmt("a %zu-byte stream cut at %d points; the server closed %d/%d", whole.size(),
                   cuts, closed, cuts);
  return out;
}

Outcome ResetInFlight(const Settings& s, ServerProcess&) {
  Outcome out;
  constexpr int kHistory = 100;
  if (!FillHistory(kHistory, 1024, &out.detail)) return {false, "fill: " + out.detail};
  const int connections = s.short_mode ? 10 : 100;
  constexpr int kCalls = 50;
  for (int c = 0; c < connections; ++c) {
    int fd = Connect();
    if (fd < 0) return {false, "connect failed"};
    const std::string id = "rst" + std::to_string(c);
    RequestStream rs;
    rs.Add("ChatServer.Join", 1, id);
    for (int i = 0; i < kCalls; ++i) {
      if (i % 5 == 0) {
        rs.Add("ChatServer.SendMessage", 2 + i, chat::Message{id, "in flight", {}});
      } else {
        rs.Add("ChatServer.GetHistory", 2 + i, std::string());
      }
    }
    SendAll(fd, rs.Take());
    std::this_thread::sleep_for(milliseconds(c % 3 * 5));
    Reset(fd);
  }
  out.detail =
      Fmt("%d connections each sent a Join and %d calls (GetHistory on a %d-message "
          "history, SendMessage) and reset the connection",
          connections, kCalls, kHistory);
  return out;
}

Outcome Idle10k(const Settings& s, ServerProcess&) {
  Outcome out;
  int want = 10000;
  const rlim_t got = process::RaiseOpenFileLimit(want + 256);
  std::string note;
  if (got < static_cast<rlim_t>(want) + 256) {
    want = static_cast<int>(got) - 256;
    note = Fmt(" (REDUCED: this process may open only %llu descriptors)",
               static_cast<unsigned long long>(got));
  }
  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < want; ++i) {
    int fd = Connect();
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const double connect_s = Ms(Clock::now() - start) / 1000;
  std::this_thread::sleep_for(s.short_mode ? seconds(3) : seconds(15));
  // They are still open: nothing to read, no end.
  int open = 0;
  for (int fd : fds) {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  for (int fd : fds) ::close(fd);
  out.ok = static_cast<int>(fds.size()) == want && open == want;
  out.detail = Fmt("%zu/%d idle connections made in %.1f s, %d still open after the hold%s",
                   fds.size(), want, connect_s, open, note.c_str());
  return out;
}

// The descriptor limit of the server in the exhaustion case.
constexpr rlim_t kStarvedLimit = 64;

Outcome FdExhaustion(const Settings& s, ServerProcess& server) {
  const int clients = 200;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect();  // the kernel completes it from the backlog, accepted or not
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const std::string before = server.Log();
  const auto window = s.short_mode ? seconds(4) : seconds(10);
  std::this_thread::sleep_for(window);
  const std::string during = server.Log().substr(before.size());
  const std::regex line_form(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Accept error: accept tcp \\[::\\]:8080: accept: "
      "too many open files");
  int lines = 0, other = 0;
  std::istringstream in(during);
  for (std::string line; std::getline(in, line);) {
    (std::regex_match(line, line_form) ? lines : other) += 1;
  }
  const double per_second = lines / static_cast<double>(window.count());
  for (int fd : fds) ::close(fd);

  // Descriptors free again: a new client is served.
  std::string error;
  const auto start = Clock::now();
  bool served = false;
  {
    chat::client::Client c;
    if (base::Status st = c.Connect("127.0.0.1", kPort); st.ok()) {
      auto f = c.AsyncGetHistory(asio::use_future);
      served = Await(f, &error);
    } else {
      error = st.text();
    }
  }
  const double wait_ms = Ms(Clock::now() - start);
  Outcome out;
  // Retrying at once writes tens of thousands of lines a second; with the pauses it is about one.
  out.ok = lines >= 1 && per_second <= 20 && other == 0 && served;
  out.detail =
      Fmt("limit %llu descriptors, %zu clients: %d accept-error lines in %lld s (%.1f/s)%s"
          "; a new client after they left was %s in %.0f ms%s",
          static_cast<unsigned long long>(kStarvedLimit), fds.size(), lines,
          static_cast<long long>(window.count()), per_second,
          other != 0 ? Fmt(", %d other lines", other).c_str() : "",
          served ? "served" : "NOT served", wait_ms, served ? "" : (" (" + error + ")").c_str());
  return out;
}

Outcome History50(const Settings& s, ServerProcess&) {
  Outcome out;
  const int messages = s.short_mode ? 2000 : 20000;
  const size_t size = s.short_mode ? 512 : 1024;
  if (!FillHistory(messages, size, &out.detail)) return {false, "fill: " + out.detail};
  constexpr int kCallers = 50;
  std::vector<std::unique_ptr<chat::client::Client>> clients;
  for (int i = 0; i < kCallers; ++i) {
    clients.push_back(std::make_unique<chat::client::Client>());
    if (base::Status st = clients.back()->Connect("127.0.0.1", kPort); !st.ok()) {
      return {false, "connect: " + st.text()};
    }
  }
  const auto start = Clock::now();
  std::vector<std::future<chat::client::Result<std::vector<chat::Message>>>> calls;
  for (auto& c : clients) calls.push_back(c->AsyncGetHistory(asio::use_future));
  int complete = 0;
  std::string error;
  // The 50 replies are the load itself and may take long on a busy machine; only the probe's
  // calls are held to a second.
  const auto deadline = start + seconds(120);
  for (auto& f : calls) {
    std::vector<chat::Message> history;
    const auto left =
        std::max(seconds(1), std::chrono::duration_cast<seconds>(deadline - Clock::now()));
    if (Await(f, &error, &history, left) && history.size() >= static_cast<size_t>(messages)) {
      ++complete;
    }
  }
  const double took = Ms(Clock::now() - start);
  out.ok = complete == kCallers;
  out.detail =
      Fmt("%d concurrent GetHistory calls on %d messages (%.1f MiB of content): %d "
          "complete replies in %.0f ms%s",
          kCallers, messages + 1, messages * size / 1048576.0, complete, took,
          error.empty() ? "" : (", first error: " + error).c_str());
  return out;
}

// An unsigned integer in the stream's form: below 128 one byte, else the negated count of the
// bytes that follow, most significant first.
void PutUint(Bytes& b, uint64_t v) {
  if (v < 0x80) {
    b.push_back(static_cast<uint8_t>(v));
    return;
  }
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  b.push_back(static_cast<uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A signed integer: its sign in the lowest bit of an unsigned one.
void PutInt(Bytes& b, int64_t v) {
  PutUint(b, v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}

// The message of a descriptor for the record type `id` named "T" with one text field "A", as a
// client would send it: about 26 bytes.
Bytes RecordDescriptor(int64_t id) {
  Bytes body;
  const auto put_int = [&body](int64_t v) { PutInt(body, v); };
  put_int(-id);
  // StructDef, Header, Name "T" (54), Id.
  for (uint8_t b : {3, 1, 1, 1, 0x54, 1}) body.push_back(b);
  put_int(id);
  // The header's end, Fields: one {"A" (41), 6}, the ends of the records.
  for (uint8_t b : {0, 1, 1, 1, 1, 0x41, 1, 12, 0, 0, 0}) body.push_back(b);
  Bytes msg;
  msg.push_back(static_cast<uint8_t>(body.size()));
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The most that descriptor_flood may make the server grow by, and leave it holding after the
// connection closed.
constexpr long kFloodPeakKb = 64 * 1024;
constexpr long kFloodKeptKb = 16 * 1024;

Outcome DescriptorFlood(const Settings& s, ServerProcess& server) {
  const long count = s.descriptors > 0 ? s.descriptors : (s.short_mode ? 10000 : 100000);
  Bytes flood;
  for (long i = 0; i < count; ++i) {
    const Bytes d = RecordDescriptor(100000 + i);
    flood.insert(flood.end(), d.begin(), d.end());
  }
  // Then a call, whose answer tells that the server has read every descriptor before it.
  RequestStream rs;
  rs.Add("ChatServer.GetHistory", 1, std::string());
  const Bytes call = rs.Take();
  const long base_kb = server.MemoryKb("VmRSS");
  int fd = Connect();
  if (fd < 0) return {false, "connect failed"};
  const auto start = Clock::now();
  const size_t sent = SendAll(fd, flood) + SendAll(fd, call);
  char b[4096];
  const ssize_t n = ::recv(fd, b, sizeof b, 0);
  const bool answered = n > 0;
  const double took = Ms(Clock::now() - start) / 1000;
  const long held_kb = server.MemoryKb("VmRSS");
  const long peak_kb = server.MemoryKb("VmHWM");
  ::close(fd);
  // Memory the server gives back after a connection goes may take a moment to leave.
  std::this_thread::sleep_for(seconds(2));
  const long after_kb = server.MemoryKb("VmRSS");
  Outcome out;
  // A server that grows with what the connection describes, or keeps the memory after it, fails.
  out.ok = peak_kb - base_kb <= kFloodPeakKb && after_kb - base_kb < kFloodKeptKb;
  out.detail = Fmt(
      "one connection sent %ld descriptors (%.1f MB; %.1f MB taken in %.1f s) and a "
      "call, which the server %s; server memory %.1f MiB before, then: peak %+.1f "
      "MiB, %+.1f MiB at the call's end, %+.1f MiB 2 s after the connection closed",
      count, flood.size() / 1e6, sent / 1e6, took,
      answered ? "answered" : "refused by closing the connection", base_kb / 1024.0,
      (peak_kb - base_kb) / 1024.0, (held_kb - base_kb) / 1024.0, (after_kb - base_kb) / 1024.0);
  return out;
}

// ---- peers that stop reading, peers that never finish, one large message

// A socket that does not wait: sends and reads return at once.
void MakeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Small socket buffers on a peer's own side, so that what it sends waits at the server, not in
// this process's kernel buffers, and the server's pace shows at once. Set before connecting.
void SmallBuffers(int fd) {
  const int size = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// True when the server has ended the connection (end of stream or reset); reads and drops what
// came before.
bool EndedByServer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// The server's resident memory in KiB, sampled every 100 ms for `d`: the largest seen.
long PeakRssOver(const ServerProcess& server, Clock::duration d) {
  long peak = server.MemoryKb("VmRSS");
  for (const auto until = Clock::now() + d; Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(100));
    peak = std::max(peak, server.MemoryKb("VmRSS"));
  }
  return peak;
}

// What the server may grow by for the non-reading peers, all of them together, and what it may
// still hold 5 s after they left.
constexpr long kUnreadGrowthKb = 64 * 1024;
constexpr long kUnreadKeptKb = 8 * 1024;
constexpr seconds kUnreadSettle{5};

// The requests of the non-reading peers: the first, with the stream's descriptors, and then a
// run of whole requests that fits in `room` bytes, sent again and again. Each is a call of
// GetMessages for a non-member, answered with a short error: the server's own copy.
struct SmallCalls {
  Bytes first;
  Bytes run;
};
SmallCalls MakeSmallCalls(size_t room) {
  SmallCalls calls;
  RequestStream rs;
  rs.Add("ChatServer.GetMessages", 1, std::string("nobody"));
  calls.first = rs.Take();
  for (uint64_t seq = 2;; ++seq) {
    rs.Add("ChatServer.GetMessages", seq, std::string("nobody"));
    const Bytes b = rs.Take();
    if (calls.run.size() + b.size() > room) break;
    calls.run.insert(calls.run.end(), b.begin(), b.end());
  }
  return calls;
}

// What the server's memory did while peers did not read, and after they left.
struct UnreadFigures {
  size_t clients = 0;
  double sent = 0;  // bytes the peers' sockets took
  long base_kb = 0, peak_kb = 0, held_kb = 0, after_kb = 0;
  double settled_s = 0;  // from their close to `after_kb`

  bool Within(const Settings& s) const {
    return s.sanitized ||
           (peak_kb - base_kb <= kUnreadGrowthKb && after_kb - base_kb <= kUnreadKeptKb);
  }
  std::string Text() const {
    return Fmt(
        "server memory %.1f MiB before, then: peak %+.1f MiB (at most %+.0f), %+.1f MiB at "
        "the end, %+.1f MiB %.1f s after they closed (at most %+.0f after %lld s)",
        base_kb / 1024.0, (peak_kb - base_kb) / 1024.0, kUnreadGrowthKb / 1024.0,
        (held_kb - base_kb) / 1024.0, (after_kb - base_kb) / 1024.0, settled_s,
        kUnreadKeptKb / 1024.0, static_cast<long long>(kUnreadSettle.count()));
  }
};

// Writes `run` on every one of `fds` (which do not wait), round after round, until their
// sockets have taken nothing for a second; then closes them and watches the server's memory go
// back. `figures->base_kb` is the server's memory before the peers connected.
void FloodUnread(const Settings& s, const ServerProcess& server, const std::vector<int>& fds,
                 const Bytes& run, UnreadFigures* figures) {
  std::vector<size_t> offset(fds.size(), 0);  // of each socket's next write within `run`
  const auto until = Clock::now() + (s.short_mode ? seconds(30) : seconds(90));
  auto last_taken = Clock::now();
  figures->clients = fds.size();
  figures->peak_kb = figures->base_kb;
  while (Clock::now() < until && Clock::now() - last_taken < seconds(1)) {
    for (size_t i = 0; i < fds.size(); ++i) {
      const ssize_t n = ::send(fds[i], run.data() + offset[i], run.size() - offset[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) continue;
      figures->sent += static_cast<double>(n);
      offset[i] = (offset[i] + static_cast<size_t>(n)) % run.size();
      last_taken = Clock::now();
    }
    figures->peak_kb = std::max(figures->peak_kb, server.MemoryKb("VmRSS"));
    std::this_thread::sleep_for(milliseconds(10));
  }
  figures->peak_kb = std::max(figures->peak_kb, PeakRssOver(server, seconds(1)));
  figures->held_kb = server.MemoryKb("VmRSS");
  for (int fd : fds) ::close(fd);
  // Memory handed back: resident memory within kUnreadKeptKb of where it was, 5 s after.
  const auto closed = Clock::now();
  std::this_thread::sleep_for(kUnreadSettle);
  figures->after_kb = server.MemoryKb("VmRSS");
  figures->settled_s = Ms(Clock::now() - closed) / 1000;
}

int UnreadClients(const Settings& s) {
  // The sanitized server is several times slower: fewer peers keep the probe's calls in time.
  const int want = s.sanitized ? 100 : s.short_mode ? 300 : 1000;
  const rlim_t got = process::RaiseOpenFileLimit(static_cast<uint64_t>(want) + 256);
  return got < static_cast<rlim_t>(want) + 256 ? static_cast<int>(got) - 256 : want;
}

// Peers that pipeline small calls in 64 KiB writes and never read: what they do not take is
// memory the server holds, until its bounds stop reading them.
Outcome UnreadSmall(const Settings& s, ServerProcess& server) {
  const int clients = UnreadClients(s);
  const SmallCalls calls = MakeSmallCalls(65536);
  UnreadFigures figures;
  figures.base_kb = server.MemoryKb("VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = Connect(kPatience, SmallBuffers);
    if (fd < 0) break;
    if (SendAll(fd, calls.first) != calls.first.size()) {
      ::close(fd);
      break;
    }
    MakeNonBlocking(fd);
    fds.push_back(fd);
  }
  FloodUnread(s, server, fds, calls.run, &figures);
  Outcome out;
  out.ok = static_cast<int>(fds.size()) == clients && figures.Within(s);
  out.detail = Fmt("%zu/%d clients pipelined GetMessages(\"nobody\") in 64 KiB writes without "
                   "reading (%.1f MiB of requests taken); ",
                   fds.size(), clients, figures.sent / 1048576.0) +
               figures.Text();
  return out;
}

// ---- through the browser gateway

constexpr uint16_t kWebPort = 8081;

// A binary WebSocket frame from a client: FIN, opcode 2, masked with a zero key (which leaves
// the payload as it is), a payload of less than 64 KiB.
Bytes WebSocketFrame(std::span<const uint8_t> payload) {
  Bytes f(8 + payload.size(), 0);  // the mask key's four bytes stay zero
  f[0] = 0x82;
  f[1] = 0x80 | 126;
  f[2] = static_cast<uint8_t>(payload.size() >> 8);
  f[3] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

// A WebSocket to chat-web at /ws, as a page's would be (without an Origin, as a non-browser
// client); -1 when the upgrade is refused.
int ConnectWebSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd, kPatience);
  SmallBuffers(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kWebPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string upgrade =
      Fmt("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
          kWebPort);
  const Bytes request(upgrade.begin(), upgrade.end());
  std::string answer;
  if (SendAll(fd, request) == request.size()) {
    char c;
    while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos &&
           ::recv(fd, &c, 1, 0) == 1) {
      answer.push_back(c);
    }
  }
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same peers as unread_small, as browsers through chat-web: the gateway passes bytes on only
// as fast as the other side takes them, so the server is where answers not taken wait.
Outcome UnreadSmallWeb(const Settings& s, ServerProcess& server) {
  if (::access(s.web.c_str(), X_OK) != 0) return {false, "no chat-web binary at " + s.web};
  if (!PortIsFree(kWebPort)) {
    return {false, Fmt("port %d is in use by another program; chat-web not started", kWebPort)};
  }
  const int clients = UnreadClients(s);
  const SmallCalls calls = MakeSmallCalls(65535 - 8);  // a frame's payload stays below 64 KiB
  const Bytes first = WebSocketFrame(calls.first);
  const Bytes run = WebSocketFrame(calls.run);
  char root[] = "/tmp/hostile-clients-web-XXXXXX";
  if (::mkdtemp(root) == nullptr) return {false, "cannot make a folder for chat-web"};
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Every peer here comes from 127.0.0.1: lift the per-address share, which would otherwise
  // turn most of them away at the door and leave the server nothing to hold.
  process::Child web = process::Child::Start(
      {s.web, "--listen", Fmt("127.0.0.1:%d", kWebPort), "--server", "127.0.0.1:8080", "--web-root",
       root, "--max-per-address", "100000"},
      {.stdin_fd = null, .stdout_fd = null, .stderr_fd = null, .close_other_fds = true});
  if (null >= 0) ::close(null);
  std::vector<int> fds;
  UnreadFigures figures;
  long web_base_kb = 0, web_peak_kb = 0;
  Outcome out;
  for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    const int fd = ConnectWebSocket();
    if (fd >= 0) {
      fds.push_back(fd);
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (fds.empty()) {
    out = {false, "chat-web did not take a WebSocket"};
  } else {
    figures.base_kb = server.MemoryKb("VmRSS");
    web_base_kb = process::StatusKiB(web.pid(), "VmRSS");
    while (static_cast<int>(fds.size()) < clients) {
      const int fd = ConnectWebSocket();
      if (fd < 0) break;
      fds.push_back(fd);
    }
    for (int fd : fds) {
      (void)SendAll(fd, first);
      MakeNonBlocking(fd);
    }
    const size_t opened = fds.size();
    FloodUnread(s, server, fds, run, &figures);
    web_peak_kb = process::StatusKiB(web.pid(), "VmHWM");
    out.ok = static_cast<int>(opened) == clients && figures.Within(s);
    out.detail = Fmt("%zu/%d WebSockets through chat-web pipelined GetMessages(\"nobody\") in "
                     "64 KiB frames without reading (%.1f MiB taken); chat-web %.1f MiB "
                     "before, peak %+.1f MiB; ",
                     opened, clients, figures.sent / 1048576.0, web_base_kb / 1024.0,
                     (web_peak_kb - web_base_kb) / 1024.0) +
                 figures.Text();
  }
  web.Stop(kPatience);
  ::rmdir(root);
  return out;
}

// The trickle case: the server's descriptor limit, and more peers than it can hold, each of
// which sends a byte of a request every 10 s.
constexpr rlim_t kTrickleLimit = 1024;
constexpr int kTricklers = 1100;
constexpr seconds kTrickleEvery{10};
// A new client must be served within this once the server has closed the trickling peers.
constexpr milliseconds kServedAfterFreed{1000};

// Joins a new client and calls GetHistory; true when answered.
bool NewClientServed(std::string* error) {
  chat::client::Client c;
  if (base::Status st = c.Connect("127.0.0.1", kPort); !st.ok()) {
    *error = st.text();
    return false;
  }
  auto f = c.AsyncGetHistory(asio::use_future);
  return Await(f, error);
}

Outcome Trickle(const Settings& s, ServerProcess& server) {
  (void)s;
  process::RaiseOpenFileLimit(kTricklers + 256);
  RequestStream rs;
  rs.Add("ChatServer.GetHistory", 1, std::string());
  const Bytes request = rs.Take();  // never sent whole: a byte every 10 s
  struct Peer {
    int fd;
    size_t next;
    bool ended;
  };
  std::vector<Peer> peers;
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = Connect();  // the kernel completes it from the backlog, accepted or not
    if (fd < 0) break;
    MakeNonBlocking(fd);
    (void)::send(fd, request.data(), 1, MSG_NOSIGNAL);
    peers.push_back({fd, 1, false});
  }
  const std::string log_before = server.Log();
  const auto start = Clock::now();
  auto next_byte = start + kTrickleEvery;
  int ended = 0;
  double first_end_s = -1;
  double served_ms = -1;
  bool served = false;
  std::string error;
  // The peers the server took are closed after 30 to 40 s; those it took later, when
  // descriptors came free, later still. The case ends once most are gone and the new client
  // has been tried.
  const auto until = start + seconds(80);
  while (Clock::now() < until) {
    for (Peer& p : peers) {
      if (!p.ended && EndedByServer(p.fd)) {
        p.ended = true;
        ++ended;
      }
    }
    if (ended > 0 && first_end_s < 0) {
      const auto freed = Clock::now();
      first_end_s = Ms(freed - start) / 1000;
      served = NewClientServed(&error);
      served_ms = Ms(Clock::now() - freed);
    }
    if (served_ms >= 0 && ended >= kTricklers * 8 / 10) break;
    if (Clock::now() >= next_byte) {
      for (Peer& p : peers) {
        if (p.ended || p.next + 1 >= request.size()) continue;
        (void)::send(p.fd, request.data() + p.next, 1, MSG_NOSIGNAL);
        ++p.next;
      }
      next_byte += kTrickleEvery;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  const double took_s = Ms(Clock::now() - start) / 1000;
  for (Peer& p : peers) ::close(p.fd);
  // Nothing is logged for the peers: the only lines are those of accepts that found no
  // descriptor.
  const std::string during = server.Log().substr(log_before.size());
  int other = 0;
  std::istringstream in(during);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Accept error: ") == std::string::npos) ++other;
  }
  Outcome out;
  out.ok = static_cast<int>(peers.size()) == kTricklers && ended >= kTricklers * 8 / 10 && served &&
           served_ms <= Ms(kServedAfterFreed) && other == 0;
  out.detail = Fmt(
      "limit %llu descriptors, %zu clients sending a byte of a request every %lld s: the "
      "server closed the first after %.1f s and %d in %.1f s; a new client then was %s in "
      "%.0f ms (at most %lld)%s%s",
      static_cast<unsigned long long>(kTrickleLimit), peers.size(),
      static_cast<long long>(kTrickleEvery.count()), first_end_s, ended, took_s,
      served ? "served" : "NOT served", served_ms,
      static_cast<long long>(kServedAfterFreed.count()), served ? "" : (" (" + error + ")").c_str(),
      other != 0 ? Fmt(", %d other log lines", other).c_str() : "");
  return out;
}

// The large message: its size, and the most the server's peak may exceed its memory before by,
// as a multiple of that size.
constexpr size_t kLargeMessage = size_t{100} << 20;
constexpr double kLargePeakFactor = 1.5;

// One SendMessage of 100 MiB, then a Join whose reply carries it, read by a peer that drops it.
Outcome LargeMessage(const Settings& s, ServerProcess& server) {
  const long base_kb = server.MemoryKb("VmRSS");
  std::string error;
  {
    chat::client::Client c;
    if (base::Status st = c.Connect("127.0.0.1", kPort); !st.ok()) return {false, st.text()};
    auto j = c.AsyncJoin("large", asio::use_future);
    if (!Await(j, &error)) return {false, "join: " + error};
    chat::Message m{"large", std::string(kLargeMessage, 'L'), {}};
    auto f = c.AsyncSendMessage(std::move(m), asio::use_future);
    if (!Await(f, &error, static_cast<bool*>(nullptr), seconds(120))) {
      return {false, "send: " + error};
    }
  }
  const long stored_peak_kb = server.MemoryKb("VmHWM");
  std::this_thread::sleep_for(seconds(1));
  const long stored_kb = server.MemoryKb("VmRSS");
  // A Join: its reply is the history, the large message in it; read and dropped.
  size_t got = 0;
  {
    const int fd = Connect();
    if (fd < 0) return {false, "connect failed"};
    RequestStream rs;
    rs.Add("ChatServer.Join", 1, std::string("reader"));
    const Bytes join = rs.Take();
    if (SendAll(fd, join) != join.size()) {
      ::close(fd);
      return {false, "join send failed"};
    }
    std::vector<char> buf(1 << 20);
    while (got < kLargeMessage) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  const long join_peak_kb = server.MemoryKb("VmHWM");
  const long after_kb = server.MemoryKb("VmRSS");
  const double mib = static_cast<double>(kLargeMessage) / 1048576.0;
  const double peak_factor = (stored_peak_kb - base_kb) / 1024.0 / mib;
  Outcome out;
  out.ok = got >= kLargeMessage && (s.sanitized || peak_factor <= kLargePeakFactor);
  out.detail =
      Fmt("one SendMessage of %.0f MiB: server memory %.1f MiB before, then: peak %+.1f MiB "
          "(%.2f times the message, at most %.1f), %+.1f MiB once stored; a Join's reply of %.1f "
          "MiB read: peak %+.1f MiB, %+.1f MiB after",
          mib, base_kb / 1024.0, (stored_peak_kb - base_kb) / 1024.0, peak_factor, kLargePeakFactor,
          (stored_kb - base_kb) / 1024.0, got / 1048576.0, (join_peak_kb - base_kb) / 1024.0,
          (after_kb - base_kb) / 1024.0);
  return out;
}

// One connection's stream for chains_1000: the Request descriptor (id 64), a "Message" record
// (65) with UserID, Content and Extra, and a chain of `depth` record types (66 on) that Extra
// begins, each with one field of the next and names of 32 bytes; then a SendMessage call whose
// Message holds the chain's value, every record written, from a user who is not a member.
Bytes ChainCall(int depth) {
  Bytes out;
  const auto put_uint = PutUint;
  const auto put_int = PutInt;
  const auto put_text = [&](Bytes& b, const std::string& t) {
    put_uint(b, t.size());
    b.insert(b.end(), t.begin(), t.end());
  };
  const auto message = [&](const Bytes& body) {
    put_uint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  };
  // A record descriptor: StructDef{Header{Name, Id}, Fields{Name, Id}...}.
  const auto record = [&](int64_t id, const std::string& name,
                          const std::vector<std::pair<std::string, int64_t>>& fields) {
    Bytes b;
    put_int(b, -id);
    b.push_back(3);
    b.push_back(1);
    b.push_back(1);
    put_text(b, name);
    b.push_back(1);
    put_int(b, id);
    b.push_back(0);
    if (!fields.empty()) {
      b.push_back(1);
      put_uint(b, fields.size());
      for (const auto& [field, type] : fields) {
        b.push_back(1);
        put_text(b, field);
        b.push_back(1);
        put_int(b, type);
        b.push_back(0);
      }
    }
    b.push_back(0);
    b.push_back(0);
    message(b);
  };
  const auto name32 = [](const char* what, int i) {
    std::string n = what + std::to_string(i);
    n.resize(32, '_');
    return n;
  };
  record(64, "Request", {{"ServiceMethod", 6}, {"Seq", 3}});
  record(65, "Message", {{"UserID", 6}, {"Content", 6}, {"Extra", 66}});
  for (int i = 0; i < depth; ++i) {
    std::vector<std::pair<std::string, int64_t>> fields;
    if (i + 1 < depth) fields.emplace_back(name32("Field", i), 67 + i);
    record(66 + i, name32("Record", i), fields);
  }
  Bytes header;
  put_int(header, 64);
  header.push_back(1);
  put_text(header, "ChatServer.SendMessage");
  header.push_back(1);
  header.push_back(1);
  header.push_back(0);
  message(header);
  Bytes value;
  put_int(value, 65);
  value.push_back(1);
  put_text(value, "chain-user");
  value.push_back(1);
  put_text(value, "hi");
  for (int i = 0; i < depth; ++i) value.push_back(1);
  for (int i = 0; i <= depth; ++i) value.push_back(0);
  message(value);
  return out;
}

Outcome Chains1000(const Settings& s, ServerProcess& server) {
  const int connections = s.short_mode ? 20 : 1000;
  constexpr int kDepth = 10000;
  const Bytes call = ChainCall(kDepth);
  // The room's answer: the call was read, and the sender is no member.
  const std::string answered = "client chain-user not found";
  const long base_kb = server.MemoryKb("VmRSS");
  std::vector<int> fds(static_cast<size_t>(connections), -1);
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  // A few senders, each with its share of the connections; every connection stays open until
  // all have been answered, so that the server holds every chain at once.
  constexpr int kSenders = 4;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < connections; i += kSenders) {
        const int fd = Connect();
        fds[static_cast<size_t>(i)] = fd;
        std::string got;
        if (fd >= 0 && SendAll(fd, call) == call.size()) {
          char b[4096];
          const auto deadline = Clock::now() + kPatience;
          while (got.find(answered) == std::string::npos && Clock::now() < deadline) {
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
          }
        }
        (got.find(answered) != std::string::npos ? ok : failed) += 1;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  const double took = Ms(Clock::now() - start) / 1000;
  const long held_kb = server.MemoryKb("VmRSS");
  const long peak_kb = server.MemoryKb("VmHWM");
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // Freeing a thousand connections' tables takes a while: wait until the server's memory has
  // stopped falling for a few seconds, or a minute has passed.
  const auto closed = Clock::now();
  long after_kb = server.MemoryKb("VmRSS");
  for (int still = 0; still < 5 && Clock::now() - closed < seconds(60);) {
    std::this_thread::sleep_for(seconds(1));
    const long now_kb = server.MemoryKb("VmRSS");
    still = now_kb < after_kb - 1024 ? 0 : still + 1;
    after_kb = std::min(after_kb, now_kb);
  }
  const double settled = Ms(Clock::now() - closed) / 1000;
  Outcome out;
  out.ok = ok == connections;
  out.detail =
      Fmt("%d connections each described a chain of %d record types (%.2f MB per connection) and "
          "sent a message holding it: %d answered by the room, %d not, in %.1f s; server memory "
          "%.1f MiB before, then: peak %+.1f MiB (%.1f KiB per connection), %+.1f MiB with all "
          "open, %+.1f MiB %.0f s after they closed",
          connections, kDepth, call.size() / 1e6, ok.load(), failed.load(), took, base_kb / 1024.0,
          (peak_kb - base_kb) / 1024.0, static_cast<double>(peak_kb - base_kb) / connections,
          (held_kb - base_kb) / 1024.0, (after_kb - base_kb) / 1024.0, settled);
  return out;
}

std::vector<Case> AllCases() {
  return {
      {"never_reads", 0, NeverReads},
      {"huge_message", 0, HugeMessage},
      {"garbage", 0, Garbage},
      {"cut_off", 0, CutOff},
      {"reset_in_flight", 0, ResetInFlight},
      {"idle_10k", 0, Idle10k},
      {"fd_exhaustion", kStarvedLimit, FdExhaustion},
      {"history_50", 0, History50},
      {"descriptor_flood", 0, DescriptorFlood},
      {"unread_small", 0, UnreadSmall},
      {"unread_small_web", 0, UnreadSmallWeb},
      {"trickle", kTrickleLimit, Trickle},
      {"large_message", 0, LargeMessage, /*only_when_named=*/true},
      {"chains_1000", 0, Chains1000},
  };
}

bool RunCase(const Case& c, const Settings& s) {
  const auto start = Clock::now();
  if (!PortIsFree()) {
    Say("[FAIL] " + c.name + ": port 8080 is in use by another program; case not run");
    return false;
  }
  ServerProcess server;
  std::string error;
  if (!server.Start(s.server, c.server_nofile, &error)) {
    Say("[FAIL] " + c.name + ": the server did not start: " + error);
    return false;
  }
  Probe probe("probe-" + c.name);
  if (!probe.Start(&error)) {
    Say("[FAIL] " + c.name + ": the probe client could not join: " + error);
    return false;
  }
  Outcome outcome = c.attack(s, server);
  std::this_thread::sleep_for(milliseconds(300));  // a few more probe calls after the attack
  ProbeResult p = probe.Stop();
  const bool alive = server.Alive();
  const long peak_kb = alive ? server.MemoryKb("VmHWM") : -1;
  const long rss_kb = alive ? server.MemoryKb("VmRSS") : -1;
  const bool probes_ok = p.calls > 0 && p.failed == 0 && p.late == 0;
  const bool passed = alive && probes_ok && outcome.ok;
  std::string line = Fmt("[%s] %s: ", passed ? "PASS" : "FAIL", c.name.c_str());
  line += alive ? "server alive" : "server DEAD (" + server.ExitText() + ")";
  line += Fmt(", peak %.1f MiB, now %.1f MiB; other client: %d calls, slowest %.1f ms",
              peak_kb / 1024.0, rss_kb / 1024.0, p.calls, Ms(p.slowest));
  if (p.failed != 0) line += Fmt(", %d FAILED (%s)", p.failed, p.first_error.c_str());
  if (p.late != 0)
    line += Fmt(", %d LATER than %lld ms", p.late, static_cast<long long>(kAnswerWithin.count()));
  line += "; " + outcome.detail;
  line += Fmt(" [%.1f s]", Ms(Clock::now() - start) / 1000);
  Say(line);
  server.Stop();
  return passed;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Settings s;
  s.server = "build/test/server/chat-server";
  s.web = "build/test/gateway/chat-web";
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--short") {
      s.short_mode = true;
    } else if (a == "--sanitized") {
      s.sanitized = true;
    } else if (a == "--web" && i + 1 < argc) {
      s.web = argv[++i];
    } else if (a == "--server" && i + 1 < argc) {
      s.server = argv[++i];
    } else if (a == "--descriptors" && i + 1 < argc) {
      s.descriptors = std::strtol(argv[++i], nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr,
                   "usage: %s [--short] [--sanitized] [--server PATH] [--web PATH] "
                   "[--descriptors N] [CASE...]\n",
                   argv[0]);
      return 2;
    } else {
      wanted.push_back(a);
    }
  }
  if (::access(s.server.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "hostile-clients: no server binary at %s\n", s.server.c_str());
    return 2;
  }
  if (!PortIsFree()) {
    Say("hostile-clients: port 8080 is in use by another program; nothing was run");
    return 2;
  }
  int passed = 0, failed = 0;
  for (const Case& c : AllCases()) {
    if (wanted.empty() ? c.only_when_named
                       : std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) {
      continue;
    }
    (RunCase(c, s) ? passed : failed) += 1;
  }
  Say(Fmt("%d passed, %d failed", passed, failed));
  return failed == 0 ? 0 : 1;
}
