// chat-bench's options: what its command line sets, its usage text and the parsing.
#ifndef BENCH_OPTIONS_H_
#define BENCH_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat_bench {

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
  bool help = false;     // --help
  bool version = false;  // --version
};

extern const char kUsage[];

// Whether test `t` speaks the comparison peer's protocol (ping, lpush, lrange).
bool PeerTest(std::string_view t);

// Reads the command line into `o`; false on anything it does not know.
bool Parse(int argc, char** argv, Options* o);

}  // namespace chat_bench

#endif  // BENCH_OPTIONS_H_
