#include "server/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace chat {
namespace {

Message Numbered(int putter, int i) {
  return Message{std::to_string(putter), std::to_string(i), {}};
}

TEST(InboxTest, HoldsAtMostItsCapacityOldestFirst) {
  Inbox inbox;
  Message m;
  EXPECT_FALSE(inbox.TryTake(&m));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(inbox.TryPut(Numbered(0, i))) << i;
  EXPECT_FALSE(inbox.TryPut(Numbered(0, 100)));
  EXPECT_EQ(inbox.Size(), kInboxCapacity);
  ASSERT_TRUE(inbox.TryTake(&m));
  EXPECT_EQ(m.Content, "0");
  // One taken, so one more fits, behind the rest.
  EXPECT_TRUE(inbox.TryPut(Numbered(0, 101)));
  EXPECT_FALSE(inbox.TryPut(Numbered(0, 102)));
  for (int i = 1; i < 100; ++i) {
    ASSERT_TRUE(inbox.TryTake(&m));
    EXPECT_EQ(m.Content, std::to_string(i));
  }
  ASSERT_TRUE(inbox.TryTake(&m));
  EXPECT_EQ(m.Content, "101");
  EXPECT_FALSE(inbox.TryTake(&m));
}

TEST(InboxTest, ManyPuttersAndTakersLoseNothingTheyStored) {
  Inbox inbox;
  constexpr int kPutters = 4;
  constexpr int kTakers = 4;
  constexpr int kPerPutter = 20000;
  std::atomic<int> putters_left{kPutters};
  std::vector<std::vector<Message>> taken(kTakers);
  std::vector<int> stored(kPutters, 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPutters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPutter; ++i) stored[p] += inbox.TryPut(Numbered(p, i)) ? 1 : 0;
      putters_left.fetch_sub(1);
    });
  }
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&, t] {
      Message m;
      for (;;) {
        bool done = putters_left.load() == 0;  // read before the take: nothing comes later
        if (inbox.TryTake(&m)) {
          taken[t].push_back(m);
        } else if (done) {
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::pair<int, int>> seen;
  for (const auto& list : taken) {
    std::vector<int> last(kPutters, -1);
    for (const Message& m : list) {
      int p = std::stoi(m.UserID);
      int i = std::stoi(m.Content);
      EXPECT_GT(i, last[p]) << "a taker saw putter " << p << " out of order";
      last[p] = i;
      EXPECT_TRUE(seen.emplace(p, i).second) << "taken twice";
    }
  }
  int total_stored = 0;
  for (int s : stored) total_stored += s;
  EXPECT_EQ(static_cast<int>(seen.size()), total_stored);
}

}  // namespace
}  // namespace chat
