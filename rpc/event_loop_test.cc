#include "chat/rpc/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  void OnSent(int result) override { results.push_back(result); }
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
// reported once, never from within Send; one that waits for a peer that never reads is
// cancelled and reported when the loop goes away, so that its bytes may go.
TEST(EventLoopTest, SendsAreReportedOnceEachAndCancelledWithTheLoop) {
  SocketPair a, b;
  RecordingSender lone, full, together, stuck;
  const std::string hello = "hello";
  {
    EventLoop loop;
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
    EXPECT_TRUE(stuck.results.empty()) << "waits in the ring for room";
    char got[8];
    EXPECT_EQ(::read(b.peer, got, sizeof got), 5);
  }
  EXPECT_EQ(stuck.results, (std::vector<int>{-ECANCELED}));
  EXPECT_EQ(lone.results.size(), 1u);
  EXPECT_EQ(together.results.size(), 1u);
}

}  // namespace
}  // namespace rpc
