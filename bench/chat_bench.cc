// chat-bench: the load tool of the chat server, on loopback only. Each test opens -c
// connections, keeps -P requests in flight on each (written as one batch) until -n requests are
// answered or -d seconds have passed, and prints the requests per second and the latency
// percentiles. It speaks the wire form of doc/protocol.md directly over non-blocking sockets,
// one epoll loop per thread, with every request's bytes made once at the start, and reads the
// responses just far enough to count them and to see their Error field; so that the tool, not
// the server, is never what limits the rate (`--fake-server` answers canned bytes to show it).
// The tests ping, lpush and lrange speak the comparison peer's protocol instead (PING inline,
// LPUSH mylist, LRANGE mylist 0 99) through the same loop, so that the two servers meet the same
// load engine. With --pid it also reports the CPU time that process (the server) and this one
// spent per request answered (/proc/PID/task/*/schedstat and getrusage: user plus system),
// over the timed part of each test.
//
//   chat-bench [-h HOST] [-p PORT] [-c CONNS] [-n REQUESTS] [-P PIPELINE] [-d SECONDS]
//              [-t TESTS] [-s BYTES] [--fill N] [--threads T] [-q] [--csv]
//   chat-bench --idle N --pid PID            resident memory per idle connection of PID
//   chat-bench -t mixed -c 1000 -d 600 --pid PID --rss-every 10      a soak run
//   chat-bench --fake-server [-p PORT] [-d SECONDS]                   canned answers
//   chat-bench -p 6399 -t ping,lpush,lrange --pid PID                 the peer, same engine
//
// -p 0 serves the room in this process on a free loopback port (its log lines are dropped).

// First, for asio's sake (see there).
#include "bench/local_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_protocol.h"
#include "rpc/event_loop.h"

namespace {

using namespace chat_bench;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  bool port_given = false;
  int connections = 50;
  int64_t requests = 100'000;
  bool requests_given = false;
  int pipeline = 1;
  int seconds = 0;  // 0: no time bound of its own
  std::vector<std::string> tests = {"poll"};
  int size = 3;
  int fill = 0;
  int threads = 1;
  bool threads_given = false;
  bool quiet = false;
  bool csv = false;
  int idle = 0;
  int pid = 0;
  int rss_every = 0;
  int stall_seconds = 30;
  bool fake_server = false;
};

constexpr const char* kUsage =
    "usage: chat-bench [-h HOST] [-p PORT] [-c CONNS] [-n REQUESTS] [-P PIPELINE] [-d SECONDS]\n"
    "                  [-t join,send,poll,history,leave,mixed,ping,lpush,lrange] [-s BYTES]\n"
    "                  [--fill N]\n"
    "                  [--threads T] [-q] [--csv] [--pid PID [--rss-every S]] [--idle N]\n"
    "                  [--stall S]\n"
    "       chat-bench --fake-server [-p PORT] [-d SECONDS]\n"
    "  -h HOST      127.0.0.1, ::1 or localhost (loopback only)\n"
    "  -p PORT      the server's port (8080); 0 serves the room in this process\n"
    "  -c CONNS     connections (50)\n"
    "  -n REQUESTS  requests per test (100000); with -d and without -n, as many as fit\n"
    "  -P PIPELINE  requests in flight per connection, written as one batch (1)\n"
    "  -d SECONDS   stop issuing after this long; then wait for the answers\n"
    "  -t TESTS     comma-separated tests (poll); send and poll join every connection as a\n"
    "               member first; mixed: 87% poll, 10% send, 1% each history, join, leave;\n"
    "               ping, lpush, lrange: the peer's PING (inline), LPUSH, LRANGE 0 99\n"
    "  -s BYTES     message content size (3)\n"
    "  --fill N     top the history up to N messages before history and join tests\n"
    "  --threads T  client threads, each with its own event loop (1)\n"
    "  -q, --csv    one line per test; comma-separated values\n"
    "  --pid PID    the server's process: its CPU time per request over each test;\n"
    "               --rss-every S prints its resident memory every S s\n"
    "  --idle N     hold N connections after one call each; report PID's memory per connection\n"
    "  --stall S    give up on answers after S seconds without one (30)\n"
    "  --fake-server  answer every request with the same canned bytes, on 127.0.0.1:PORT\n"
    "               (a free port unless -p is given; it prints the port), for -d seconds (600),\n"
    "               one event loop per core (--threads T: T loops), as the server's own\n";

bool ParseInt(const char* s, int64_t low, int64_t high, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ParseInt(const char* s, int low, int high, int* out) {
  int64_t v;
  if (!ParseInt(s, int64_t{low}, int64_t{high}, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool PeerTest(std::string_view t) { return t == "ping" || t == "lpush" || t == "lrange"; }

bool KnownTest(std::string_view t) {
  return t == "join" || t == "send" || t == "poll" || t == "history" || t == "leave" ||
         t == "mixed" || PeerTest(t);
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-q") {
      o->quiet = true;
      continue;
    }
    if (a == "--csv") {
      o->csv = true;
      continue;
    }
    if (a == "--fake-server") {
      o->fake_server = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool ok = true;
    if (a == "-h") {
      o->host = v;
    } else if (a == "-p") {
      ok = ParseInt(v, 0, 65535, &o->port);
      o->port_given = true;
    } else if (a == "-c") {
      ok = ParseInt(v, 1, 100'000, &o->connections);
    } else if (a == "-n") {
      ok = ParseInt(v, 1, int64_t{1} << 40, &o->requests);
      o->requests_given = true;
    } else if (a == "-P") {
      ok = ParseInt(v, 1, 10'000, &o->pipeline);
    } else if (a == "-d") {
      ok = ParseInt(v, 1, 86'400, &o->seconds);
    } else if (a == "-t") {
      o->tests.clear();
      std::string_view list = v;
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view t = list.substr(0, comma);
        if (!KnownTest(t)) return false;
        o->tests.emplace_back(t);
        list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
      }
      ok = !o->tests.empty();
    } else if (a == "-s") {
      ok = ParseInt(v, 0, 1 << 20, &o->size);
    } else if (a == "--fill") {
      ok = ParseInt(v, 0, 10'000'000, &o->fill);
    } else if (a == "--threads") {
      ok = ParseInt(v, 1, 64, &o->threads);
      o->threads_given = true;
    } else if (a == "--idle") {
      ok = ParseInt(v, 1, 100'000, &o->idle);
    } else if (a == "--pid") {
      ok = ParseInt(v, 1, 1 << 30, &o->pid);
    } else if (a == "--rss-every") {
      ok = ParseInt(v, 1, 86'400, &o->rss_every);
    } else if (a == "--stall") {
      ok = ParseInt(v, 1, 3600, &o->stall_seconds);
    } else {
      return false;
    }
    if (!ok) return false;
  }
  if (o->seconds > 0 && !o->requests_given) o->requests = int64_t{1} << 62;
  if (o->fake_server && !o->port_given) o->port = 0;  // the real server's port stays free
  return true;
}

int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The resident set of process `pid` in KiB, or -1.
long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system CPU seconds of process `pid` so far, or -1: the sum over its threads of the
// nanoseconds each has run (/proc/PID/task/*/schedstat), else /proc/PID/stat's utime + stime,
// which count in clock ticks (10 ms), too coarse for a short run. A thread that ends during
// the run takes its time with it; the servers measured keep theirs.
double ProcessCpuSeconds(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* tasks = ::opendir((dir + "/task").c_str())) {
    uint64_t ns = 0;
    bool any = false;
    while (dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/task/" + e->d_name + "/schedstat");
      unsigned long long run = 0;
      if (in >> run) {
        ns += run;
        any = true;
      }
    }
    ::closedir(tasks);
    if (any) return static_cast<double>(ns) / 1e9;
  }
  std::ifstream in(dir + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The name in parentheses may hold spaces; the fields after it start with the state (3rd).
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = stat.c_str() + close + 1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system CPU seconds of this process so far.
double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// ---------------------------------------------------------------------------------------------
// Latency histogram: exact below 128 ns, then 64 steps per power of two (1.6%).

class Histogram {
 public:
  Histogram() : counts_(kBuckets) {}
  void Add(int64_t ns) {
    uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    ++counts_[Index(v)];
    ++total_;
    sum_ += static_cast<double>(v);
    max_ = std::max(max_, v);
    min_ = std::min(min_, v);
  }
  void Merge(const Histogram& h) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += h.counts_[i];
    total_ += h.total_;
    sum_ += h.sum_;
    max_ = std::max(max_, h.max_);
    min_ = std::min(min_, h.min_);
  }
  uint64_t total() const { return total_; }
  double MeanMs() const { return total_ == 0 ? 0 : sum_ / static_cast<double>(total_) / 1e6; }
  double MaxMs() const { return static_cast<double>(max_) / 1e6; }
  double MinMs() const { return total_ == 0 ? 0 : static_cast<double>(min_) / 1e6; }
  double PercentileMs(double pct) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(pct / 100.0 * static_cast<double>(total_ - 1)) + 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return static_cast<double>(std::min(Middle(i), max_)) / 1e6;
    }
    return MaxMs();
  }

 private:
  static constexpr int kBuckets = 128 + 58 * 64;
  static int Index(uint64_t v) {
    if (v < 128) return static_cast<int>(v);
    int shift = (63 - __builtin_clzll(v)) - 6;
    return 128 + (shift - 1) * 64 + static_cast<int>((v >> shift) - 64);
  }
  static uint64_t Middle(int i) {
    if (i < 128) return static_cast<uint64_t>(i);
    int shift = (i - 128) / 64 + 1;
    uint64_t top = static_cast<uint64_t>((i - 128) % 64 + 64);
    return (top << shift) + (uint64_t{1} << shift) / 2;
  }

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
  double sum_ = 0;
  uint64_t max_ = 0;
  uint64_t min_ = UINT64_MAX;
};

// ---------------------------------------------------------------------------------------------
// The load: connections spread over worker threads, each with its own epoll loop.

struct Script {
  Bytes setup;                // descriptors and the untimed calls before the test
  int setup_calls = 0;
  std::vector<Bytes> cycle;   // the test's requests, repeated in order
  Bytes teardown;             // untimed calls after the test
  int teardown_calls = 0;
  bool peer = false;          // the comparison peer's protocol
};

// Budget and stop signal shared by every worker of one test.
struct Shared {
  std::atomic<int64_t> budget{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0};

  // Up to `want` requests of the budget, or 0 when the test is over.
  int Claim(int want) {
    if (stop.load(std::memory_order_relaxed)) return 0;
    int64_t left = budget.load(std::memory_order_relaxed);
    for (;;) {
      if (left <= 0) return 0;
      int64_t take = std::min<int64_t>(want, left);
      if (budget.compare_exchange_weak(left, left - take, std::memory_order_relaxed)) {
        return static_cast<int>(take);
      }
    }
  }
};

struct Tally {
  Histogram latency;
  uint64_t issued = 0;
  uint64_t answered = 0;
  uint64_t errors = 0;
  uint64_t failed_connections = 0;
  std::string first_error;
  int64_t last_answer_ns = 0;
};

class Worker {
 public:
  enum class Phase { kSetup, kRun, kTeardown };

  Worker(const Options& o, const sockaddr_storage& addr, socklen_t addr_len, Shared* shared)
      : o_(o), addr_(addr), addr_len_(addr_len), shared_(shared), ep_(::epoll_create1(0)) {}
  ~Worker() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep_);
  }

  void Add(Script script) {
    conns_.emplace_back();
    conns_.back().script = std::move(script);
  }
  Tally& tally() { return tally_; }

  // Connects and runs every connection's setup calls; false when a connection failed.
  bool Setup() {
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      c.fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) return Fail(c, std::string("socket: ") + std::strerror(errno));
      int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) != 0 &&
          errno != EINPROGRESS) {
        return Fail(c, std::string("connect: ") + std::strerror(errno));
      }
      epoll_event ev{};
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

  // Runs the test until the budget is spent or the stop signal, and every answer is in (or
  // none came for the stall time).
  void Run() {
    phase_ = Phase::kRun;
    tally_.latency = Histogram();
    pending_ = 0;
    int64_t now = NowNs();
    for (Conn& c : conns_) {
      if (c.fd >= 0 && Issue(c, now)) ++pending_;
    }
    Loop();
  }

  void Teardown() {
    phase_ = Phase::kTeardown;
    pending_ = 0;
    for (Conn& c : conns_) {
      if (c.fd < 0 || c.script.teardown_calls == 0 || c.outstanding > 0) continue;
      c.out.append(c.script.teardown);
      c.outstanding = c.script.teardown_calls;
      ++pending_;
      Flush(c);
    }
    Loop();
  }

 private:
  struct Conn {
    Script script;
    int fd = -1;
    Bytes out;
    size_t out_off = 0;
    std::vector<uint8_t> in;
    ResponseReader reader;
    PeerReader peer_reader;
    size_t cycle_pos = 0;
    int outstanding = 0;
    int batch_size = 0;
    int64_t batch_start = 0;
  };

  bool Fail(Conn& c, const std::string& why) {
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
  bool Issue(Conn& c, int64_t now) {
    int n = shared_->Claim(o_.pipeline);
    if (n == 0) return false;
    const std::vector<Bytes>& cycle = c.script.cycle;
    for (int i = 0; i < n; ++i) {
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

  void Flush(Conn& c) {
    while (c.out_off < c.out.size()) {
      ssize_t w = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (w > 0) {
        c.out_off += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (w < 0 && errno != EAGAIN && errno != ENOTCONN) {
          Fail(c, std::string("send: ") + std::strerror(errno));
        }
        return;
      }
    }
    c.out.clear();
    c.out_off = 0;
  }

  void Read(Conn& c) {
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
      if (!c.in.empty()) {
        c.in.insert(c.in.end(), buf, buf + r);
        data = c.in.data();
        len = c.in.size();
      }
      auto on_answer = [&](const ResponseReader::Answer& a) {
        if (!a.error.empty() && tally_.errors++ == 0) tally_.first_error = a.error;
        if (phase_ == Phase::kRun) {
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

  void Loop() {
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
          if (err != 0) {
            Fail(c, std::string("connection: ") + std::strerror(err));
            continue;
          }
        }
        if (events[i].events & EPOLLOUT) Flush(c);
        if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP))) Read(c);
      }
      int64_t now = NowNs();
      if (n > 0 || tally_.answered != last_answered) {
        last_progress = now;
        last_answered = tally_.answered;
      } else if (now - last_progress > int64_t{o_.stall_seconds} * 1'000'000'000) {
        if (tally_.first_error.empty()) tally_.first_error = "no answer for the stall time";
        return;
      }
    }
  }

  const Options& o_;
  sockaddr_storage addr_;
  socklen_t addr_len_;
  Shared* shared_;
  int ep_;
  std::vector<Conn> conns_;
  Tally tally_;
  Phase phase_ = Phase::kSetup;
  int pending_ = 0;  // connections still waiting for answers in this phase
};

// ---------------------------------------------------------------------------------------------
// The tests' scripts.

std::string Member(int i) { return "bench-" + std::to_string(i); }

// The peer's tests: no descriptors and no membership; before lrange the first connection
// pushes 100 values, so that the list holds at least the 100 each LRANGE reads.
Script MakePeerScript(const std::string& test, int i, const std::string& content) {
  Script s;
  s.peer = true;
  if (test == "ping") {
    s.cycle = {PeerPing()};
  } else if (test == "lpush") {
    s.cycle = {PeerLpush(content)};
  } else {
    if (i == 0) {
      for (int k = 0; k < 100; ++k) s.setup += PeerLpush(content);
      s.setup_calls = 100;
    }
    s.cycle = {PeerLrange100()};
  }
  return s;
}

Script MakeScript(const std::string& test, int i, const std::string& content) {
  if (PeerTest(test)) return MakePeerScript(test, i, content);
  const std::string me = Member(i);
  Script s;
  s.setup = Prologue();
  auto setup_join = [&] {
    s.setup += Join(me);
    s.setup_calls = 1;
  };
  if (test == "poll" || test == "send" || test == "leave" || test == "mixed") setup_join();
  if (test == "poll") {
    s.cycle = {Poll(me)};
  } else if (test == "send") {
    s.cycle = {Send(me, content)};
  } else if (test == "history") {
    s.cycle = {History()};
  } else if (test == "join") {
    s.cycle = {Join(me)};
  } else if (test == "leave") {
    s.cycle = {Leave(me)};
  } else {
    // mixed, per 100 requests: 87 polls, 10 sends, one history, and one join and one leave of
    // a second member of the connection's, so that no reordering of a batch can fail a call.
    const std::string other = me + "-x";
    for (int k = 0; k < 100; ++k) {
      if (k == 0) {
        s.cycle.push_back(Join(other));
      } else if (k == 25) {
        s.cycle.push_back(History());
      } else if (k == 50) {
        s.cycle.push_back(Leave(other));
      } else if (k % 10 == 3) {
        s.cycle.push_back(Send(me, content));
      } else {
        s.cycle.push_back(Poll(me));
      }
    }
    s.teardown = Leave(other);
    s.teardown_calls = 1;
  }
  if (test != "history" && test != "leave") {
    s.teardown += Leave(me);
    ++s.teardown_calls;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Blocking calls on one connection, for filling the history before a test.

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
    for (size_t off = 0; off < bytes.size();) {
      ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    const int64_t deadline = NowNs() + int64_t{60} * 1'000'000'000;
    uint8_t buf[65536];
    while (calls > 0) {
      timeval tv{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR) && NowNs() < deadline) continue;
      if (r <= 0) return false;
      in_.insert(in_.end(), buf, buf + r);
      ptrdiff_t used = reader_.Feed(in_.data(), in_.size(), [&](const ResponseReader::Answer& a) {
        if (!a.error.empty() && error->empty()) *error = a.error;
        *list_length = a.list_length;
        --calls;
      });
      if (used < 0) return false;
      in_.erase(in_.begin(), in_.begin() + used);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<uint8_t> in_;
  ResponseReader reader_;
};

// Tops the history up to `fill` messages with a member of its own that joins, sends and leaves.
bool Fill(const Options& o, const sockaddr_storage& addr, socklen_t len) {
  BlockingConn c(addr, len);
  if (!c.ok()) return false;
  uint64_t history = 0;
  std::string error;
  const std::string me = "bench-fill";
  if (!c.Call(Prologue() + Join(me), 1, &history, &error)) return false;
  int64_t sends = int64_t{o.fill} - static_cast<int64_t>(history) - 1;  // the leave adds one
  const std::string content(static_cast<size_t>(o.size), 'x');
  const Bytes one = Send(me, content);
  uint64_t ignored;
  while (sends > 0) {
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

// ---------------------------------------------------------------------------------------------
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
    // One read per round, as the server does: bytes left in the socket are reported again.
    uint8_t buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
      Close();
      return;
    }
    in_.insert(in_.end(), buf, buf + r);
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
  std::vector<uint8_t> in_;
  Bytes out_;       // answers not yet handed to a send
  Bytes wire_;      // answers being sent
  size_t wire_off_ = 0;
  bool in_flight_ = false;
  bool closed_ = false;
  bool odd_ = false;  // a request header read, its argument not yet
  bool described_ = false;
};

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
      std::fprintf(stderr, "chat-bench: fake server: cannot listen on 127.0.0.1:%d: %s\n",
                   o.port, std::strerror(errno));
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

// ---------------------------------------------------------------------------------------------
// Running a test.

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::optional<Address> Resolve(const Options& o) {
  Address a;
  if (o.host == "127.0.0.1" || o.host == "localhost") {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(o.port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.len = sizeof *sa;
  } else if (o.host == "::1") {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(o.port));
    sa->sin6_addr = in6addr_loopback;
    a.len = sizeof *sa;
  } else {
    return std::nullopt;
  }
  return a;
}

struct Result {
  Tally tally;
  double seconds = 0;
  bool setup_ok = true;
  long held_rss_kib = -1;  // --idle: the server's RSS while the connections are held
  double server_cpu_s = -1;  // --pid: that process's CPU over the timed part, or -1
  double tool_cpu_s = 0;     // this process's CPU over the timed part
};

// Runs `test` (or, with --idle, holds the idle connections) and gives the merged tallies.
Result RunTest(const Options& o, const Address& a, const std::string& test, bool idle) {
  const int conns = idle ? o.idle : o.connections;
  const std::string content(static_cast<size_t>(o.size), 'x');
  const int threads = std::min(o.threads, conns);
  Shared shared;
  shared.budget = o.requests;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>(o, a.addr, a.len, &shared));
  }
  for (int i = 0; i < conns; ++i) {
    Script s;
    if (idle) {
      s.setup = Prologue() + History();
      s.setup_calls = 1;
    } else {
      s = MakeScript(test, i, content);
    }
    workers[static_cast<size_t>(i % threads)]->Add(std::move(s));
  }

  std::atomic<bool> setup_ok{true};
  std::atomic<int> done{0};
  std::barrier sync(threads + 1);
  std::vector<std::thread> running;
  for (auto& w : workers) {
    running.emplace_back([&, w = w.get()] {
      if (!w->Setup()) setup_ok = false;
      sync.arrive_and_wait();  // every connection set up
      sync.arrive_and_wait();  // the main thread has looked (idle) or taken the start time
      if (!idle && setup_ok) w->Run();
      ++done;
      sync.arrive_and_wait();  // every answer is in
      sync.arrive_and_wait();  // the main thread has taken the CPU times
      if (!idle && setup_ok) w->Teardown();
    });
  }

  Result result;
  sync.arrive_and_wait();
  if (idle && o.pid > 0) {
    // The connections are open and have each been served; give the server a moment to settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.held_rss_kib = ResidentKiB(o.pid);
  }
  const double server_cpu_start = o.pid > 0 ? ProcessCpuSeconds(o.pid) : -1;
  const double tool_cpu_start = SelfCpuSeconds();
  const int64_t start = NowNs();
  sync.arrive_and_wait();
  int64_t next_rss = start + int64_t{o.rss_every} * 1'000'000'000;
  int64_t last_report_answered = 0;
  int64_t last_report_time = start;
  while (done.load() < threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t now = NowNs();
    if (o.seconds > 0 && now - start >= int64_t{o.seconds} * 1'000'000'000) shared.stop = true;
    if (o.rss_every > 0 && o.pid > 0 && now >= next_rss && !idle) {
      int64_t answered = shared.answered.load();
      double rate = static_cast<double>(answered - last_report_answered) /
                    (static_cast<double>(now - last_report_time) / 1e9);
      std::printf("[%5.0f s] answered %lld, %.0f requests per second, server RSS %ld kB\n",
                  static_cast<double>(now - start) / 1e9, static_cast<long long>(answered), rate,
                  ResidentKiB(o.pid));
      std::fflush(stdout);
      last_report_answered = answered;
      last_report_time = now;
      next_rss += int64_t{o.rss_every} * 1'000'000'000;
    }
  }
  sync.arrive_and_wait();
  // The timed part only: neither the setup calls (joins) nor the teardown (leaves) count.
  const double server_cpu_end = o.pid > 0 ? ProcessCpuSeconds(o.pid) : -1;
  result.tool_cpu_s = SelfCpuSeconds() - tool_cpu_start;
  if (server_cpu_start >= 0 && server_cpu_end >= 0) {
    result.server_cpu_s = server_cpu_end - server_cpu_start;
  }
  sync.arrive_and_wait();
  for (std::thread& t : running) t.join();
  result.setup_ok = setup_ok;

  int64_t last = start;
  Tally merged;
  for (auto& w : workers) {
    Tally& t = w->tally();
    merged.latency.Merge(t.latency);
    merged.issued += t.issued;
    merged.answered += t.answered;
    merged.errors += t.errors;
    merged.failed_connections += t.failed_connections;
    if (merged.first_error.empty()) merged.first_error = t.first_error;
    last = std::max(last, t.last_answer_ns);
  }
  result.tally = std::move(merged);
  result.seconds = static_cast<double>(last - start) / 1e9;
  return result;
}

void PrintCsvHeader() {
  std::printf(
      "\"test\",\"rps\",\"avg_latency_ms\",\"min_latency_ms\",\"p50_latency_ms\","
      "\"p95_latency_ms\",\"p99_latency_ms\",\"max_latency_ms\",\"server_cpu_us\","
      "\"tool_cpu_us\"\n");
}

bool Report(const Options& o, const std::string& test, const Result& r) {
  const Tally& t = r.tally;
  const Histogram& h = t.latency;
  const double rps = r.seconds > 0 ? static_cast<double>(t.answered) / r.seconds : 0;
  // CPU microseconds per request answered; the server's is empty (CSV) without --pid.
  const double per = t.answered > 0 ? 1e6 / static_cast<double>(t.answered) : 0;
  char server_cpu[32] = "";
  if (r.server_cpu_s >= 0) std::snprintf(server_cpu, sizeof server_cpu, "%.3f", r.server_cpu_s * per);
  if (o.csv) {
    std::printf(
        "\"%s\",\"%.2f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%s\",\"%.3f\"\n",
        test.c_str(), rps, h.MeanMs(), h.MinMs(), h.PercentileMs(50), h.PercentileMs(95),
        h.PercentileMs(99), h.MaxMs(), server_cpu, r.tool_cpu_s * per);
  } else if (o.quiet) {
    std::printf("%s: %.2f requests per second, p50=%.3f msec\n", test.c_str(), rps,
                h.PercentileMs(50));
  } else {
    std::printf("====== %s ======\n", test.c_str());
    std::printf("  %llu requests answered in %.3f seconds\n",
                static_cast<unsigned long long>(t.answered), r.seconds);
    std::printf("  %d connections, pipeline %d, %d-byte content, %d thread%s\n", o.connections,
                o.pipeline, o.size, o.threads, o.threads == 1 ? "" : "s");
    std::printf("  latency ms: p50 %.3f  p99 %.3f  max %.3f\n", h.PercentileMs(50),
                h.PercentileMs(99), h.MaxMs());
    std::printf("  %.2f requests per second\n", rps);
    std::printf("  CPU per request: server %s us%s, chat-bench %.3f us\n",
                server_cpu[0] != '\0' ? server_cpu : "?", o.pid > 0 ? "" : " (no --pid)",
                r.tool_cpu_s * per);
  }
  const bool all_answered = t.answered == t.issued && t.failed_connections == 0 && r.setup_ok;
  if (!o.csv && !o.quiet) {
    std::printf("  every call answered: %s (%llu of %llu), errors %llu\n",
                all_answered ? "yes" : "NO", static_cast<unsigned long long>(t.answered),
                static_cast<unsigned long long>(t.issued),
                static_cast<unsigned long long>(t.errors));
  }
  if (!all_answered || t.errors > 0) {
    std::fprintf(stderr,
                 "chat-bench: %s: %llu of %llu calls answered, %llu errors, %llu connections "
                 "failed%s%s\n",
                 test.c_str(), static_cast<unsigned long long>(t.answered),
                 static_cast<unsigned long long>(t.issued),
                 static_cast<unsigned long long>(t.errors),
                 static_cast<unsigned long long>(t.failed_connections),
                 t.first_error.empty() ? "" : "; first: ", t.first_error.c_str());
  }
  return all_answered && t.errors == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  if (o.fake_server) return FakeServer(o);

  std::optional<LocalServer> local;
  if (o.port == 0) {
    if (o.host == "::1") {
      std::fputs("chat-bench: -p 0 serves on 127.0.0.1 only\n", stderr);
      return 2;
    }
    for (const std::string& test : o.tests) {
      if (PeerTest(test)) {
        std::fprintf(stderr, "chat-bench: -t %s speaks the peer's protocol; -p 0 serves the room\n",
                     test.c_str());
        return 2;
      }
    }
    local.emplace();
    o.port = local->port();
  }
  std::optional<Address> address = Resolve(o);
  if (!address) {
    std::fprintf(stderr, "chat-bench: %s is not a loopback address (127.0.0.1, ::1, localhost)\n",
                 o.host.c_str());
    return 2;
  }

  if (o.idle > 0) {
    if (o.pid <= 0) {
      std::fputs("chat-bench: --idle needs the server's --pid\n", stderr);
      return 2;
    }
    long before = ResidentKiB(o.pid);
    if (before < 0) {
      std::fprintf(stderr, "chat-bench: no process %d to measure\n", o.pid);
      return 2;
    }
    Result r = RunTest(o, *address, "idle", true);
    long after = r.held_rss_kib;
    const bool ok = r.setup_ok && r.tally.errors == 0;
    const double per = static_cast<double>(after - before) / o.idle;
    if (o.csv) {
      std::printf("\"idle\",\"%d\",\"%ld\",\"%ld\",\"%.2f\"\n", o.idle, before, after, per);
    } else {
      std::printf("idle: %d connections after one call each: server RSS %ld kB before, %ld kB "
                  "after: %.2f kB per connection\n",
                  o.idle, before, after, per);
    }
    if (!ok) {
      std::fprintf(stderr, "chat-bench: idle: not every connection was served%s%s\n",
                   r.tally.first_error.empty() ? "" : ": ", r.tally.first_error.c_str());
    }
    return ok ? 0 : 1;
  }

  bool ok = true;
  if (o.csv) PrintCsvHeader();
  for (const std::string& test : o.tests) {
    if (o.fill > 0 && (test == "history" || test == "join") &&
        !Fill(o, address->addr, address->len)) {
      std::fprintf(stderr, "chat-bench: cannot fill the history on %s port %d\n", o.host.c_str(),
                   o.port);
      return 1;
    }
    Result r = RunTest(o, *address, test, false);
    ok = Report(o, test, r) && ok;
    if (!o.csv && !o.quiet) std::printf("\n");
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
