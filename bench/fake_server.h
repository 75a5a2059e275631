// chat-bench --fake-server: the same canned answer to every request, to show what the load tool
// and this kernel and loop design cost by themselves.
#ifndef BENCH_FAKE_SERVER_H_
#define BENCH_FAKE_SERVER_H_

#include "chat/bench/options.h"

namespace chat_bench {

// Serves on 127.0.0.1:o.port (a free port when 0; it prints the port) for o.seconds (600);
// gives the exit status.
int FakeServer(const Options& o);

}  // namespace chat_bench

#endif  // BENCH_FAKE_SERVER_H_
