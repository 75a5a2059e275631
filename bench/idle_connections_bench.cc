// Resident memory of idle connections: a server process (the chat room served by the connection
// server, forked from this program, on a loopback port) is given N connections, and its resident
// set size is read before and after, first with the connections fresh and then after one call on
// each. Loopback only; the server child is killed by its pid at the end (chat_bench::ForkedServer).
//
//   idle_connections_bench --benchmark_counters_tabular=true          (N = 10000)
// First, for asio's sake (see there).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "chat/bench/local_server.h"
#include "chat/process/resources.h"
#include "chat/rpc/header.h"
#include "chat/stream/encoder.h"

namespace {

size_t RssBytes(pid_t pid) {
  const long kib = process::ResidentKiB(pid);
  return kib < 0 ? 0 : static_cast<size_t>(kib) * 1024;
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
  process::RaiseOpenFileLimit();
  for (auto _ : state) {
    chat_bench::ForkedServer server;
    if (!server.started()) return state.SkipWithError("server did not start");
    const uint16_t port = server.port();
    const pid_t pid = server.pid();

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
