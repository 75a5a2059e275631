// Resident memory of idle connections: a server process (the chat room served by the connection
// server, forked from this program, on a loopback port) is given N connections, and its resident
// set size is read before and after, first with the connections fresh and then after one call on
// each. Loopback only; the server child is killed by its pid at the end.
//
//   idle_connections_bench --benchmark_counters_tabular=true          (N = 10000)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/connection_server.h"
#include "rpc/event_loop.h"
#include "rpc/header.h"
#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "server/chat_room.h"
#include "stream/encoder.h"

namespace {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The server child: never returns.
[[noreturn]] void RunServer(int port_pipe) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  rpc::Log quiet(::open("/dev/null", O_WRONLY));
  chat::ChatServer room(quiet);
  rpc::ServiceRegistry registry;
  (void)registry.AddService(&room);
  rpc::LoopThreads loops(0);
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(asio::socket_base::max_listen_connections);
  uint16_t port = acceptor.local_endpoint().port();
  (void)::write(port_pipe, &port, sizeof port);
  ::close(port_pipe);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          asio::error_code ec;
          asio::ip::tcp::socket s =
              co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) rpc::ConnectionServer::Adopt(loops.Next(), registry, std::move(s));
        }
      },
      asio::detached);
  io.run();
  ::_exit(0);
}

size_t RssBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      size_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

size_t OpenFds(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Sink : public stream::Destination {
 public:
  base::Status Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

// Reads `count` framed messages.
bool ReadMessages(int fd, int count) {
  auto read_exact = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  std::vector<uint8_t> body;
  for (int i = 0; i < count; ++i) {
    uint8_t first;
    if (!read_exact(&first, 1)) return false;
    uint64_t len = first;
    if (first > 0x7F) {
      uint8_t n = static_cast<uint8_t>(-static_cast<int8_t>(first));
      uint8_t b[8];
      if (n > 8 || !read_exact(b, n)) return false;
      len = 0;
      for (int k = 0; k < n; ++k) len = (len << 8) | b[k];
    }
    body.resize(len);
    if (!read_exact(body.data(), len)) return false;
  }
  return true;
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  RaiseOpenFileLimit();
  for (auto _ : state) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      RunServer(pipefd[1]);
    }
    ::close(pipefd[1]);
    uint16_t port = 0;
    if (::read(pipefd[0], &port, sizeof port) != sizeof port) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return state.SkipWithError("server did not start");
    }
    ::close(pipefd[0]);

    // A fresh connection's GetHistory: the reply is six messages (Response descriptor, header,
    // three descriptors, the empty list).
    Sink request;
    {
      stream::StreamEncoder enc(&request);
      (void)enc.WriteValue(rpc::Request{"ChatServer.GetHistory", 1});
      (void)enc.WriteValue(std::string());
    }
    auto call = [&](int fd) {
      return ::write(fd, request.bytes.data(), request.bytes.size()) ==
                 static_cast<ssize_t>(request.bytes.size()) &&
             ReadMessages(fd, 6);
    };
    // Warm-up: one connection with one call, so that process-wide tables exist before.
    int warm = Connect(port);
    if (warm < 0 || !call(warm)) return state.SkipWithError("warm-up call failed");
    ::close(warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t base_fds = OpenFds(pid);
    const size_t rss0 = RssBytes(pid);

    std::vector<int> fds;
    fds.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      int fd = Connect(port);
      if (fd < 0) break;
      fds.push_back(fd);
      // Stay within the listen backlog.
      if (i % 1000 == 999) {
        while (OpenFds(pid) < base_fds + fds.size())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    while (OpenFds(pid) < base_fds + fds.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t rss1 = RssBytes(pid);

    size_t called = 0;
    for (int fd : fds) called += call(fd) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t rss2 = RssBytes(pid);

    for (int fd : fds) ::close(fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const double k = static_cast<double>(fds.size());
    state.counters["connections"] = k;
    state.counters["answered"] = static_cast<double>(called);
    state.counters["rss_before_MiB"] = rss0 / 1048576.0;
    state.counters["fresh_idle_B_per_conn"] = (static_cast<double>(rss1) - rss0) / k;
    state.counters["idle_after_call_B_per_conn"] = (static_cast<double>(rss2) - rss0) / k;
    if (fds.size() < n) state.SkipWithError("could not open every connection");
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
