// The load of one test: connections spread over worker threads, each with its own epoll loop,
// that share one budget of requests and one stop signal.
#ifndef BENCH_LOAD_WORKER_H_
#define BENCH_LOAD_WORKER_H_

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/bench/bench_protocol.h"
#include "chat/bench/histogram.h"
#include "chat/bench/options.h"

namespace chat_bench {

struct Script {
  Bytes setup;  // descriptors and the untimed calls before the test
  int setup_calls = 0;
  std::vector<Bytes> cycle;  // the test's requests, repeated in order
  Bytes teardown;            // untimed calls after the test
  int teardown_calls = 0;
  bool peer = false;  // the comparison peer's protocol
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

  Worker(const Options& o, const sockaddr_storage& addr, socklen_t addr_len, Shared* shared);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Add(Script script);
  Tally& tally() { return tally_; }

  // Connects and runs every connection's setup calls; false when a connection failed.
  bool Setup();

  // Runs the test until the budget is spent or the stop signal, and every answer is in (or
  // none came for the stall time).
  void Run();

  void Teardown();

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

  bool Fail(Conn& c, const std::string& why);
  bool Issue(Conn& c, int64_t now);
  void Flush(Conn& c);
  void Read(Conn& c);
  void Loop();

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

}  // namespace chat_bench

#endif  // BENCH_LOAD_WORKER_H_
