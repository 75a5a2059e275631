// LoopHarness: connections served by ConnectionServer on one EventLoop that the caller turns a
// round at a time, over local stream socket pairs in this process. No thread and no clock decide
// what happens when: a test of ordering, holding back and closing sees the same interleaving on
// every run, and bounds on rounds stand in for deadlines. The loop's pace clock is stopped: a
// test ticks it with loop().PaceTick(). The connection's fuzz target drives
// its client the same way.
//
// Example:
//   rpc::testing::LoopHarness h(registry);
//   int client = h.Connect();
//   ASSERT_TRUE(h.SendAll(client, request_bytes));
//   ::shutdown(client, SHUT_WR);
//   std::vector<uint8_t> got;
//   ASSERT_TRUE(h.ReadToEnd(client, &got));   // every response, then the server's close
#ifndef RPC_TESTING_LOOP_HARNESS_H_
#define RPC_TESTING_LOOP_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chat/rpc/connection_server.h"
#include "chat/rpc/event_loop.h"
#include "chat/rpc/service_registry.h"

namespace rpc::testing {

class LoopHarness {
 public:
  // Rounds after which the helpers below give up: far more than any case needs.
  static constexpr size_t kMaxRounds = 1000000;

  // Serves `registry` (which must outlive the harness) with `options`; with `use_ring` false
  // the loop has no io_uring ring, as where the kernel refuses one.
  explicit LoopHarness(const ServiceRegistry& registry, ConnectionOptions options = {},
                       bool use_ring = true);
  // Closes the clients' ends still open; the loop's end closes the servers'.
  ~LoopHarness();
  LoopHarness(const LoopHarness&) = delete;
  LoopHarness& operator=(const LoopHarness&) = delete;

  // Serves a new connection and gives the client's end, which does not block; *server_end, when
  // given, gets the server's. The harness closes the client's end unless Close did.
  int Connect(int* server_end = nullptr);
  void Close(int client);

  // One round of the loop without waiting; how many events and handlers it had (0: none).
  size_t RunOnce() { return loop_.RunOnce(0); }
  // Runs rounds until one has nothing to do; false when that does not come within kMaxRounds.
  bool Settle();
  // Connections still served.
  size_t open() const { return loop_.watching(); }
  EventLoop& loop() { return loop_; }

  // Sends all of `bytes` on `client`, running rounds while its socket is full, and reading what
  // comes back into *got meanwhile unless `got` is null. False when the server stops taking
  // them for kMaxRounds rounds or the connection fails.
  bool SendAll(int client, std::span<const uint8_t> bytes, std::vector<uint8_t>* got = nullptr);
  // Runs rounds and appends what `client` receives to *got until the server closes the
  // connection; false when it does not within kMaxRounds rounds.
  bool ReadToEnd(int client, std::vector<uint8_t>* got);
  // Appends what `client` has received so far to *got, without waiting; false once the stream
  // has ended.
  static bool ReadSome(int client, std::vector<uint8_t>* got);

 private:
  const ServiceRegistry& registry_;
  ConnectionOptions options_;
  EventLoop loop_;
  std::vector<int> clients_;
};

}  // namespace rpc::testing

#endif  // RPC_TESTING_LOOP_HARNESS_H_
