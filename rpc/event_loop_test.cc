#include "chat/rpc/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace rpc {
namespace {

struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

// Counts what the loop tells it.
struct CountingWatcher : EventLoop::Watcher {
  int ready = 0;
  int abandoned = 0;
  uint32_t last = 0;
  void OnReady(uint32_t events) override {
    ++ready;
    last = events;
  }
  void Abandon() override { ++abandoned; }
};

struct RecordingSender : EventLoop::Sender {
  std::vector<int> results;
  bool may_wait = false;
  void OnSent(int result) override { results.push_back(result); }
  bool ReportMayWait() const override { return may_wait; }
};

TEST(EventLoopTest, PostedWorkRunsInOrderOnTheLoopsThread) {
  EventLoop loop;
  std::thread runner([&] { loop.Run(); });
  std::vector<int> order;
  std::promise<std::thread::id> ran_on;
  for (int i = 0; i < 3; ++i) loop.Post([&order, i] { order.push_back(i); });
  loop.Post([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ran_on.get_future().get(), runner.get_id());
  loop.Stop();
  runner.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(EventLoopTest, AWatcherHearsOnlyWhatItWants) {
  SocketPair p;
  ASSERT_GE(p.ours, 0);
  EventLoop loop;
  CountingWatcher w;
  ASSERT_TRUE(loop.Watch(p.ours, &w, EventLoop::kIn));
  loop.RunOnce(0);
  EXPECT_EQ(w.ready, 0) << "nothing to read yet";

  ASSERT_EQ(::write(p.peer, "x", 1), 1);
  loop.RunOnce(1000);
  EXPECT_EQ(w.ready, 1);
  EXPECT_NE(w.last & EPOLLIN, 0u);
  loop.RunOnce(0);
  EXPECT_EQ(w.ready, 2) << "unread bytes are reported again";

  loop.Change(p.ours, &w, 0);
  loop.RunOnce(0);
  EXPECT_EQ(w.ready, 2) << "no interest, no report";
  loop.Change(p.ours, &w, EventLoop::kOut);
  loop.RunOnce(1000);
  EXPECT_EQ(w.ready, 3);
  EXPECT_EQ(w.last & EPOLLIN, 0u);
  EXPECT_NE(w.last & EPOLLOUT, 0u);

  loop.Forget(p.ours, &w);
  loop.RunOnce(0);
  EXPECT_EQ(w.ready, 3);
  EXPECT_EQ(loop.watching(), 0u);
}

TEST(EventLoopTest, WatchersStillRegisteredAreAbandonedWithTheLoop) {
  SocketPair p;
  CountingWatcher w;
  {
    EventLoop loop;
    ASSERT_TRUE(loop.Watch(p.ours, &w, EventLoop::kIn));
    EXPECT_EQ(loop.watching(), 1u);
  }
  EXPECT_EQ(w.abandoned, 1);
}

// Fills `fd`'s socket until it takes no more.
void Fill(int fd) {
  std::vector<char> chunk(65536, 'f');
  while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
}

// A lone send goes at once; sends that meet in a round go through the ring together. Each is
// reported once, never from within Send. One that its socket cannot take is reported as 0 bytes
// sent at once where the ring waits for readiness too (its sends never wait for room); else it
// waits in the ring and is cancelled and reported when the loop goes away, so that its bytes
// may go.
class EventLoopSendTest : public ::testing::TestWithParam<bool> {};

TEST_P(EventLoopSendTest, SendsAreReportedOnceEachAndNeverLeftWaitingWithTheLoop) {
  const bool ring_waits = GetParam();
  SocketPair a, b;
  RecordingSender lone, full, together, stuck;
  const std::string hello = "hello";
  bool waited = false;
  {
    EventLoop loop(true, ring_waits);
    if (!loop.Send(a.ours, hello.data(), hello.size(), &lone)) {
      GTEST_SKIP() << "no io_uring ring on this system";
    }
    EXPECT_TRUE(lone.results.empty()) << "never from within Send";
    loop.RunOnce(0);
    EXPECT_EQ(lone.results, (std::vector<int>{5}));

    Fill(a.ours);
    ASSERT_TRUE(loop.Send(a.ours, hello.data(), hello.size(), &full));
    loop.RunOnce(0);
    EXPECT_EQ(full.results, (std::vector<int>{0})) << "a full socket takes nothing";

    ASSERT_TRUE(loop.Send(a.ours, hello.data(), hello.size(), &stuck));
    ASSERT_TRUE(loop.Send(b.ours, hello.data(), hello.size(), &together));
    loop.RunOnce(0);
    EXPECT_EQ(together.results, (std::vector<int>{5}));
    waited = stuck.results.empty();
    if (!waited) {
      EXPECT_EQ(stuck.results, (std::vector<int>{0}));
    }
    char got[8];
    EXPECT_EQ(::read(b.peer, got, sizeof got), 5);
  }
  if (waited) {
    EXPECT_EQ(stuck.results, (std::vector<int>{-ECANCELED}));
  }
  if (!ring_waits) {
    EXPECT_TRUE(waited) << "without the waiting ring, a send waits for room";
  }
  EXPECT_EQ(lone.results.size(), 1u);
  EXPECT_EQ(together.results.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(RingWaits, EventLoopSendTest, ::testing::Bool());

// Writes down what the loop tells it, in order; reads through the loop unless told not to.
struct ReadingWatcher : EventLoop::Watcher {
  explicit ReadingWatcher(int fd, bool reads_first = true) : fd(fd), reads_first(reads_first) {}
  bool ReadFirst(uint32_t, SendBatch::Read* read) override {
    if (!reads_first) return false;
    *read = SendBatch::Read{fd, room, sizeof room, 0};
    return true;
  }
  void OnRead(ssize_t result) override {
    heard.push_back("read " + (result > 0 ? std::string(reinterpret_cast<char*>(room),
                                                        static_cast<size_t>(result))
                                          : std::to_string(result)));
  }
  void OnReady(uint32_t) override { heard.push_back("ready"); }
  void Abandon() override {}
  int fd;
  bool reads_first;
  uint8_t room[64];
  std::vector<std::string> heard;
};

// The sockets ready in a round are read once each, into their watchers' room, before any of
// them hears of the round, through the ring together. Where the ring does not wait for the
// loop, each reads by itself.
class EventLoopReadTest : public ::testing::TestWithParam<bool> {};

TEST_P(EventLoopReadTest, ReadySocketsAreReadOnceEachBeforeTheirWatchersHear) {
  const bool together = GetParam();
  SocketPair a, b, ended, own, quiet;
  ReadingWatcher wa(a.ours), wb(b.ours), wended(ended.ours), wown(own.ours, false),
      wquiet(quiet.ours);
  EventLoop loop(true, together);
  {
    SocketPair probe;
    RecordingSender sender;
    if (!loop.Send(probe.ours, "", 0, &sender)) GTEST_SKIP() << "no io_uring ring on this system";
    loop.RunOnce(0);
  }
  for (auto [fd, w] : {std::pair{a.ours, &wa},
                       {b.ours, &wb},
                       {ended.ours, &wended},
                       {own.ours, &wown},
                       {quiet.ours, &wquiet}}) {
    ASSERT_TRUE(loop.Watch(fd, w, EventLoop::kIn));
  }
  ASSERT_EQ(::write(a.peer, "alpha", 5), 5);
  ASSERT_EQ(::write(b.peer, "bravo!", 6), 6);
  ASSERT_EQ(::write(own.peer, "own", 3), 3);
  ::shutdown(ended.peer, SHUT_WR);
  loop.RunOnce(1000);

  using Heard = std::vector<std::string>;
  EXPECT_EQ(wa.heard, together ? (Heard{"read alpha", "ready"}) : (Heard{"ready"}));
  EXPECT_EQ(wb.heard, together ? (Heard{"read bravo!", "ready"}) : (Heard{"ready"}));
  EXPECT_EQ(wended.heard, together ? (Heard{"read 0", "ready"}) : (Heard{"ready"}));
  EXPECT_EQ(wown.heard, (Heard{"ready"})) << "it reads by itself";
  char got[8];
  EXPECT_EQ(::recv(own.ours, got, sizeof got, MSG_DONTWAIT), 3) << "its bytes are still there";
  EXPECT_TRUE(wquiet.heard.empty()) << "a socket that is not ready is not read";
  if (!together) {
    EXPECT_EQ(::recv(a.ours, got, sizeof got, MSG_DONTWAIT), 5) << "left for the watcher";
    return;
  }
  loop.RunOnce(0);
  EXPECT_EQ(wa.heard.size(), 2u) << "read bytes are not reported again";
}

INSTANTIATE_TEST_SUITE_P(RingWaits, EventLoopReadTest, ::testing::Bool());

// A watcher with bulk output asks to be told after the round's sends; one that is forgotten
// meanwhile is not told.
TEST(EventLoopTest, WorkAfterSendsRunsOnceTheRoundsSendsHaveLeft) {
  // Answers in its round.
  struct Answering : CountingWatcher {
    EventLoop* loop = nullptr;
    int fd = -1;
    bool ring = false;
    RecordingSender sender;
    void OnReady(uint32_t events) override {
      CountingWatcher::OnReady(events);
      ring = loop->Send(fd, "answer", 6, &sender);
    }
  };
  // Asks to be told after the sends; the first told forgets the other.
  struct Bulk : CountingWatcher {
    EventLoop* loop = nullptr;
    const RecordingSender* answer = nullptr;
    Bulk* other = nullptr;
    int other_fd = -1;
    std::vector<size_t> answers_heard;  // at each OnAfterSends: how many the answer had heard
    void OnReady(uint32_t events) override {
      CountingWatcher::OnReady(events);
      loop->AfterSends(this);
    }
    void OnAfterSends() override {
      answers_heard.push_back(answer->results.size());
      loop->Forget(other_fd, other);
    }
  };
  SocketPair answering, one, two;
  Answering a;
  Bulk b1, b2;
  EventLoop loop;  // abandons the watchers still registered: it goes first
  a.loop = &loop;
  a.fd = answering.ours;
  b1.other = &b2;
  b1.other_fd = two.ours;
  b2.other = &b1;
  b2.other_fd = one.ours;
  for (Bulk* b : {&b1, &b2}) {
    b->loop = &loop;
    b->answer = &a.sender;
  }
  // Each ready for writing at once.
  ASSERT_TRUE(loop.Watch(answering.ours, &a, EventLoop::kOut));
  ASSERT_TRUE(loop.Watch(one.ours, &b1, EventLoop::kOut));
  ASSERT_TRUE(loop.Watch(two.ours, &b2, EventLoop::kOut));
  loop.RunOnce(1000);
  if (!a.ring) GTEST_SKIP() << "no io_uring ring on this system";
  ASSERT_EQ(a.ready, 1);
  ASSERT_EQ(b1.ready + b2.ready, 2);
  std::vector<size_t> told = b1.answers_heard;
  told.insert(told.end(), b2.answers_heard.begin(), b2.answers_heard.end());
  EXPECT_EQ(told, (std::vector<size_t>{1})) << "one told, after the answer had left";
  EXPECT_EQ(a.sender.results, (std::vector<int>{6}));
  char got[8];
  EXPECT_EQ(::recv(answering.peer, got, sizeof got, MSG_DONTWAIT), 6);
}

// The loop's thread, run until the test ends.
struct RunningLoop {
  EventLoop loop;
  std::thread runner{[this] { loop.Run(); }};
  ~RunningLoop() {
    loop.Stop();
    runner.join();
  }
  // Runs `fn` on the loop's thread and returns once it has run.
  void Do(std::function<void()> fn) {
    std::promise<void> ran;
    loop.Post([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().get();
  }
};

// Tells a promise once it has heard of `count` sends.
struct AwaitedSender : EventLoop::Sender {
  AwaitedSender(int count, bool may_wait) : left(count), may_wait(may_wait) {}
  void OnSent(int result) override {
    results.push_back(result);
    if (--left == 0) all.set_value();
  }
  bool ReportMayWait() const override { return may_wait; }
  int left;
  bool may_wait;
  std::vector<int> results;
  std::promise<void> all;
};

// The loop's run waits with the round's sends in one call where the ring can; whatever the way,
// no sender that may need to act is left unheard of while the loop sleeps.
TEST(EventLoopRunTest, ASenderThatCannotWaitHearsBeforeTheLoopSleeps) {
  SocketPair a;
  const std::string hello = "hello";
  AwaitedSender sender(1, false);
  RunningLoop r;
  bool ring = true;
  r.Do([&] { ring = r.loop.Send(a.ours, hello.data(), hello.size(), &sender); });
  if (!ring) GTEST_SKIP() << "no io_uring ring on this system";
  // Nothing else happens on the loop: the report must come without another event.
  ASSERT_EQ(sender.all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sender.results, (std::vector<int>{5}));
}

TEST(EventLoopRunTest, APeerThatDoesNotReadDoesNotHoldUpTheLoop) {
  SocketPair a, b;
  const std::string big(4 << 20, 'b');  // more than the socket takes at once
  const std::string hello = "hello";
  AwaitedSender sender(2, true);
  RunningLoop r;
  bool ring = true;
  // Both senders may hear late, so both sends may go with the loop's wait; the socket that
  // does not take all of its send must end that wait at once.
  r.Do([&] {
    ring = r.loop.Send(a.ours, big.data(), big.size(), &sender) &&
           r.loop.Send(b.ours, hello.data(), hello.size(), &sender);
  });
  if (!ring) GTEST_SKIP() << "no io_uring ring on this system";
  ASSERT_EQ(sender.all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(sender.results.size(), 2u);
  EXPECT_GE(sender.results[0], 0);
  EXPECT_LT(static_cast<size_t>(sender.results[0]), big.size());
  EXPECT_EQ(sender.results[1], 5);
  char got[8];
  EXPECT_EQ(::read(b.peer, got, sizeof got), 5);
}

// A send whose sender may hear late leaves at once, even while the loop sleeps, and its sender
// hears of it before work posted after it runs.
TEST(EventLoopRunTest, ASendLeavesAtOnceAndIsReportedBeforeLaterWork) {
  SocketPair b;
  const std::string hello = "hello";
  RecordingSender sender;
  sender.may_wait = true;
  RunningLoop r;
  bool ring = true;
  r.Do([&] { ring = r.loop.Send(b.ours, hello.data(), hello.size(), &sender); });
  if (!ring) GTEST_SKIP() << "no io_uring ring on this system";
  std::string got(5, '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(b.peer, got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, hello);
  std::vector<int> heard;
  r.Do([&] { heard = sender.results; });  // a post wakes the sleeping loop
  EXPECT_EQ(heard, (std::vector<int>{5}));
}

}  // namespace
}  // namespace rpc
