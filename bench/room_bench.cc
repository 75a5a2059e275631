// Micro-benchmarks of the room in process, its log on /dev/null: the cost of one SendMessage as
// the number of members grows, and of taking a whole-history reply as the history grows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chat/rpc/log.h"
#include "chat/server/chat_room.h"

namespace {

class NullLog {
 public:
  NullLog() : fd_(::open("/dev/null", O_WRONLY)), log_(fd_) {}
  ~NullLog() { ::close(fd_); }
  rpc::Log& log() { return log_; }

 private:
  int fd_;
  rpc::Log log_;
};

void BM_SendMessage(benchmark::State& state) {
  NullLog null;
  chat::ChatServer room(null.log());
  chat::MessageList ignored;
  for (int i = 0; i < state.range(0); ++i) (void)room.Join("member" + std::to_string(i), &ignored);
  const chat::Message m{"member0", std::string(64, 'x'), {}};
  bool sent = false;
  for (auto _ : state) {
    (void)room.SendMessage(m, &sent);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_SendMessage)->Arg(1)->Arg(50)->Arg(500);

void BM_GetHistory(benchmark::State& state) {
  NullLog null;
  chat::ChatServer room(null.log());
  chat::MessageList reply;
  (void)room.Join("ann", &reply);
  bool sent = false;
  for (int i = 0; i < state.range(0); ++i) {
    (void)room.SendMessage({"ann", std::string(200, 'x'), {}}, &sent);
  }
  for (auto _ : state) {
    (void)room.GetHistory("", &reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetHistory)->Arg(1000)->Arg(200000);

}  // namespace

BENCHMARK_MAIN();
