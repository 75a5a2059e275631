// Running one chat-bench test: the workers set up, timed and merged into one result.
#ifndef BENCH_LOAD_RUN_H_
#define BENCH_LOAD_RUN_H_

#include <sys/socket.h>

#include <optional>
#include <string>

#include "chat/bench/load_worker.h"
#include "chat/bench/options.h"

namespace chat_bench {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The loopback address of o.host and o.port; none for any other host.
std::optional<Address> Resolve(const Options& o);

struct Result {
  Tally tally;
  double seconds = 0;
  bool setup_ok = true;
  long held_rss_kib = -1;    // --idle: the server's RSS while the connections are held
  double server_cpu_s = -1;  // --pid: that process's CPU over the timed part, or -1
  double tool_cpu_s = 0;     // this process's CPU over the timed part
};

// Runs `test` (or, with --idle, holds the idle connections) and gives the merged tallies.
Result RunTest(const Options& o, const Address& a, const std::string& test, bool idle);

}  // namespace chat_bench

#endif  // BENCH_LOAD_RUN_H_
