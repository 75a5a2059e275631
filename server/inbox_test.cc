#include "chat/server/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace chat {
namespace {

constexpr uint64_t kMember = 2;
constexpr uint64_t kOther = 3;

std::vector<std::string> Contents(const MessageList& list) {
  std::vector<std::string> out;
  for (const Message& m : list.ToMessages()) out.push_back(m.Content);
  return out;
}

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

base::Mutex room;  // stands for the room lock

void Store(History* h, int i, uint64_t sender = kOther) {
  base::MutexLock lock(&room);
  h->Append(Message{"x", std::to_string(i), {}}, sender);
}

// A take as the room makes it: its limit under the room lock, the take itself without it.
MessageList Take(Inbox& inbox, const History& h) {
  HistoryPos limit;
  {
    base::MutexLock lock(&room);
    limit = inbox.Limit(h.End(), room);
  }
  return inbox.TakeAll(h.store(), limit);
}

TEST(InboxTest, HoldsTheFirstHundredOfferedSinceTheLastTake) {
  History h;
  Store(&h, -1);  // stored before the member joined: never offered to it
  Inbox inbox(kMember, h.End());
  EXPECT_TRUE(Take(inbox, h).empty());
  for (int i = 0; i < 150; ++i) Store(&h, i);
  EXPECT_EQ(Contents(Take(inbox, h)), Numbers(0, 100));
  // 100 to 149 found it full and were dropped for it.
  EXPECT_TRUE(Take(inbox, h).empty());
  Store(&h, 150);
  EXPECT_EQ(Contents(Take(inbox, h)), Numbers(150, 151));
}

TEST(InboxTest, TheMembersOwnMessagesNeitherArriveNorTakeRoom) {
  History h;
  Inbox inbox(kMember, h.End());
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    const bool own = i % 3 == 0;
    Store(&h, i, own ? kMember : kOther);
    if (!own && want.size() < kInboxCapacity) want.push_back(std::to_string(i));
  }
  Store(&h, 300, 0);  // a notice to everyone; the inbox is full by now
  EXPECT_EQ(Contents(Take(inbox, h)), want);
  Store(&h, 301, 0);
  EXPECT_EQ(Contents(Take(inbox, h)), Numbers(301, 302));
}

TEST(InboxTest, NothingStoredAfterTheCloseArrives) {
  History h;
  Inbox inbox(kMember, h.End());
  Store(&h, 0);
  {
    base::MutexLock lock(&room);
    inbox.Close(h.End(), room);
  }
  Store(&h, 1);
  EXPECT_EQ(Contents(Take(inbox, h)), Numbers(0, 1));
  EXPECT_TRUE(Take(inbox, h).empty());
}

TEST(InboxTest, TakesThatMeetShareOutTheMessagesInOrder) {
  History h;
  Inbox inbox(kMember, h.End());
  constexpr int kTakers = 4;
  constexpr int kStored = 20000;
  std::atomic<bool> storing{true};
  std::vector<std::vector<std::string>> taken(kTakers);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kStored; ++i) Store(&h, i);
    storing.store(false);
  });
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        const bool last = !storing.load();
        for (std::string& c : Contents(Take(inbox, h))) {
          taken[t].push_back(std::move(c));
        }
        if (last) return;
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<int> seen;
  for (const auto& list : taken) {
    int last = -1;
    for (const std::string& c : list) {
      const int i = std::stoi(c);
      EXPECT_GT(i, last) << "out of order";
      last = i;
      EXPECT_TRUE(seen.insert(i).second) << "taken twice: " << i;
    }
  }
  // Fewer than all when the takers fell behind by more than a full inbox.
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace chat
