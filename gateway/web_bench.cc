// chat-web-bench: the chat server's poll rate and idle memory through chat-web, beside the same
// load sent straight to the server, from one load tool so that only the path differs.
//
//   chat-web-bench --ws PORT  [-c 50] [-n 100000]       polls through the gateway on PORT
//   chat-web-bench --tcp PORT [-c 50] [-n 100000]       polls the chat server on PORT
//       with --pid PID...: also the processor time each process used per request
//   chat-web-bench --ws PORT --idle 1000 --pid GW --pid SERVER
//       opens 1,000 connections, each joins and polls once, then holds them and reports the
//       resident memory each process gained per connection (--hold S: keeps them open S seconds
//       more, to look at the processes)
//
// Each connection sends the descriptors and a Join, then one GetMessages at a time, the next
// once the answer is in. Everything runs on one thread; loopback only.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/bench/bench_protocol.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: chat-web-bench (--ws PORT | --tcp PORT) [-c CONNECTIONS] [-n REQUESTS]\n"
    "                      [--pid PID...] [--idle CONNECTIONS --pid PID... [--hold SECONDS]]\n";

struct Run {
  bool websocket = true;
  uint16_t port = 0;
  int connections = 50;
  long requests = 100000;
  int idle = 0;
  long hold = 0;  // seconds the idle connections stay open after the report
  std::vector<int> pids;

  long answered = 0;  // polls answered
  long errors = 0;
  int joined = 0;  // connections past their join (and, idle, their one poll)
  int failed = 0;
  Clock::time_point start;
  Clock::time_point end;
};

// One connection: the request bytes out, the answers counted as they complete.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::io_context& io, Run& run, int index)
      : run_(run), ws_(io), id_("web-" + std::to_string(index)), poll_(chat_bench::Poll(id_)) {}

  void Start() {
    beast::get_lowest_layer(ws_).async_connect(
        {net::ip::make_address("127.0.0.1"), run_.port},
        [self = shared_from_this()](error_code ec) {
          if (ec) return self->Fail(ec);
          beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ec);
          if (!self->run_.websocket) return self->SendJoin();
          self->ws_.binary(true);
          self->ws_.async_handshake("127.0.0.1:" + std::to_string(self->run_.port), "/ws",
                                    [self](error_code ec) {
                                      if (ec) return self->Fail(ec);
                                      self->SendJoin();
                                    });
        });
  }

 private:
  void SendJoin() {
    out_ = chat_bench::Prologue() + chat_bench::Join(id_);
    Send();
  }

  void Send() {
    auto done = [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Fail(ec);
      self->Read();
    };
    if (run_.websocket) {
      ws_.async_write(net::buffer(out_), done);
    } else {
      net::async_write(ws_.next_layer(), net::buffer(out_), done);
    }
  }

  void Read() {
    auto done = [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Fail(ec);
      self->in_.append(self->buf_, n);
      self->Feed();
    };
    if (run_.websocket) {
      ws_.async_read_some(net::buffer(buf_), done);
    } else {
      ws_.next_layer().async_read_some(net::buffer(buf_), done);
    }
  }

  void Feed() {
    bool answer = false;
    ptrdiff_t used = reader_.Feed(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(),
                                  [&](const chat_bench::ResponseReader::Answer& a) {
                                    if (!a.error.empty()) ++run_.errors;
                                    answer = true;
                                  });
    if (used < 0) {
      std::fprintf(stderr, "chat-web-bench: unreadable answer\n");
      std::exit(1);
    }
    in_.erase(0, static_cast<size_t>(used));
    if (!answer) return Read();
    if (!joined_) {
      joined_ = true;
      if (run_.idle == 0) ++run_.joined;
    } else {
      ++run_.answered;
      if (run_.idle > 0) {
        ++run_.joined;  // joined and polled once: now it only waits
        return Hold();
      }
      if (run_.answered >= run_.requests) {
        if (run_.end == Clock::time_point{}) run_.end = Clock::now();
        return;
      }
    }
    out_ = poll_;
    Send();
  }

  // An idle connection keeps one read waiting, as a page between its polls does.
  void Hold() {
    auto done = [self = shared_from_this()](error_code, size_t) {};
    if (run_.websocket) {
      ws_.async_read_some(net::buffer(buf_), done);
    } else {
      ws_.next_layer().async_read_some(net::buffer(buf_), done);
    }
  }

  void Fail(error_code ec) {
    if (run_.end != Clock::time_point{}) return;
    ++run_.failed;
    std::fprintf(stderr, "chat-web-bench: %s: %s\n", id_.c_str(), ec.message().c_str());
  }

  Run& run_;
  websocket::stream<tcp::socket> ws_;  // the plain socket is its next layer when not a WebSocket
  const std::string id_;
  const std::string poll_;
  chat_bench::ResponseReader reader_;
  std::string out_;
  std::string in_;
  char buf_[8192];
  bool joined_ = false;
};

long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The processor time `pid` has used, user and system, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        std::exit(2);
      }
      char* end;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0) {
        std::fputs(kUsage, stderr);
        std::exit(2);
      }
      return v;
    };
    if (a == "--ws" || a == "--tcp") {
      run.websocket = a == "--ws";
      run.port = static_cast<uint16_t>(value());
    } else if (a == "-c") {
      run.connections = static_cast<int>(value());
    } else if (a == "-n") {
      run.requests = value();
    } else if (a == "--idle") {
      run.idle = static_cast<int>(value());
    } else if (a == "--hold") {
      run.hold = value();
    } else if (a == "--pid") {
      run.pids.push_back(static_cast<int>(value()));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (run.port == 0 || run.connections <= 0 || run.requests <= 0 ||
      (run.idle > 0 && run.pids.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  RaiseOpenFileLimit();
  net::io_context io(1);
  const char* path = run.websocket ? "through the gateway" : "straight to the server";

  if (run.idle > 0) {
    std::vector<long> before;
    for (int pid : run.pids) before.push_back(ResidentKb(pid));
    std::vector<std::shared_ptr<Conn>> conns;
    // Connections are opened a hundred at a time, so that no listen queue overflows.
    int opened = 0;
    while (run.joined + run.failed < run.idle) {
      while (opened < run.idle && opened - run.joined - run.failed < 100) {
        conns.push_back(std::make_shared<Conn>(io, run, opened++));
        conns.back()->Start();
      }
      io.run_one();
    }
    if (run.failed > 0) {
      std::fprintf(stderr, "chat-web-bench: %d connections failed\n", run.failed);
      return 1;
    }
    // Let the processes finish what the last answers started.
    io.run_for(std::chrono::seconds(1));
    std::printf("idle connections %s: %d (each joined and polled once)\n", path, run.idle);
    for (size_t i = 0; i < run.pids.size(); ++i) {
      long after = ResidentKb(run.pids[i]);
      std::printf("pid %d: %.2f kB per connection (resident %ld kB -> %ld kB)\n", run.pids[i],
                  double(after - before[i]) / run.idle, before[i], after);
    }
    std::fflush(stdout);
    if (run.hold > 0) io.run_for(std::chrono::seconds(run.hold));
    return 0;
  }

  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < run.connections; ++i) {
    conns.push_back(std::make_shared<Conn>(io, run, i));
    conns.back()->Start();
  }
  // The polls are timed from the moment every connection has joined.
  while (run.joined + run.failed < run.connections) io.run_one();
  if (run.failed > 0) {
    std::fprintf(stderr, "chat-web-bench: %d connections failed\n", run.failed);
    return 1;
  }
  std::vector<double> cpu_before;
  for (int pid : run.pids) cpu_before.push_back(CpuSeconds(pid));
  run.start = Clock::now();
  run.answered = 0;
  while (run.end == Clock::time_point{} && run.failed == 0) io.run_one();
  if (run.failed > 0) return 1;
  double seconds = std::chrono::duration<double>(run.end - run.start).count();
  std::printf("poll %s, c=%d: %.0f requests per second (%ld requests in %.2f s, %ld errors)\n",
              path, run.connections, double(run.answered) / seconds, run.answered, seconds,
              run.errors);
  // The processes' own cost, apart from the load tool's: processor time per request.
  for (size_t i = 0; i < run.pids.size(); ++i) {
    double used = CpuSeconds(run.pids[i]) - cpu_before[i];
    std::printf("pid %d: %.2f us processor time per request\n", run.pids[i],
                used * 1e6 / double(run.answered));
  }
  return run.errors == 0 ? 0 : 1;
}
