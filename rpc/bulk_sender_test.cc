#include "chat/rpc/bulk_sender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "chat/base/mutex.h"

namespace rpc {
namespace {

uint8_t PatternByte(size_t i, uint8_t seed) { return static_cast<uint8_t>(seed + i * 7); }

// A tail of pattern bytes; `gives` short of `promised` when a test wants a short tail.
class PatternTail : public stream::EncodedElements {
 public:
  PatternTail(size_t promised, uint8_t seed, size_t gives)
      : promised_(promised), seed_(seed), gives_(gives) {}
  uint64_t count() const override { return 1; }
  uint64_t size() const override { return promised_; }
  size_t Read(std::span<uint8_t> dst) override {
    const size_t k = std::min(dst.size(), gives_ - read_);
    for (size_t i = 0; i < k; ++i) dst[i] = PatternByte(read_ + i, seed_);
    read_ += k;
    return k;
  }

 private:
  const size_t promised_;
  const uint8_t seed_;
  const size_t gives_;
  size_t read_ = 0;
};

// A connected stream socket pair, both ends closed at the end.
struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

// What `done` said, once.
struct Told {
  base::Mutex mu;
  base::CondVar cv;
  int times GUARDED_BY(mu) = 0;
  size_t sent GUARDED_BY(mu) = 0;
  int error GUARDED_BY(mu) = 0;

  BulkSender::Done Callback() {
    return [this](size_t s, int e) {
      base::MutexLock lock(&mu);
      ++times;
      sent = s;
      error = e;
      cv.SignalAll();
    };
  }
  void Await() {
    base::MutexLock lock(&mu);
    while (times == 0) cv.Wait(&mu);
  }
};

// Reads `fd` until end of stream or until `limit` bytes; true when it reached the limit.
bool ReadUpTo(int fd, size_t limit, std::vector<uint8_t>* got) {
  uint8_t buf[1 << 16];
  while (got->size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got->insert(got->end(), buf, buf + n);
  }
  return true;
}

// A sender, and a socket pair for one long tail.
class BulkSenderTest : public ::testing::Test {
 protected:
  // Sends a tail of `size` pattern bytes from `seed` on p.ours.
  void Start(size_t size, uint8_t seed) {
    job = bulk.Send(p.ours, std::make_unique<PatternTail>(size, seed, size), told.Callback());
  }

  Pair p;
  Told told;
  BulkSender bulk;  // stopped first
  std::shared_ptr<BulkSender::Job> job;
};

// Several long tails, sent side by side, each arrive whole and in order; a tail that gives fewer
// bytes than it promised is made up with zeros, so that the stream's framing holds; each sender
// hears once, with every byte counted.
TEST_F(BulkSenderTest, TailsLeaveWholeAndInOrderSideBySide) {
  struct Case {
    size_t promised;
    size_t gives;
  };
  const std::vector<Case> cases = {
      {size_t{8} << 20, size_t{8} << 20},  // far more than a socket buffer holds
      {(size_t{3} << 20) + 17, (size_t{3} << 20) + 17},
      {size_t{1} << 20, 300'000},  // short
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<Told>> told;
  std::vector<std::shared_ptr<BulkSender::Job>> jobs;
  for (size_t i = 0; i < cases.size(); ++i) {
    pairs.push_back(std::make_unique<Pair>());
    told.push_back(std::make_unique<Told>());
    jobs.push_back(bulk.Send(
        pairs[i]->ours,
        std::make_unique<PatternTail>(cases[i].promised, static_cast<uint8_t>(i), cases[i].gives),
        told[i]->Callback()));
  }
  std::vector<std::thread> readers;
  std::vector<std::vector<uint8_t>> got(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    readers.emplace_back([&, i] { ReadUpTo(pairs[i]->peer, cases[i].promised, &got[i]); });
  }
  for (std::thread& t : readers) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    told[i]->Await();
    base::MutexLock lock(&told[i]->mu);
    EXPECT_EQ(told[i]->times, 1);
    EXPECT_EQ(told[i]->sent, cases[i].promised);
    EXPECT_EQ(told[i]->error, 0);
    ASSERT_EQ(got[i].size(), cases[i].promised);
    size_t wrong = 0;
    for (size_t k = 0; k < got[i].size(); ++k) {
      const uint8_t want = k < cases[i].gives ? PatternByte(k, static_cast<uint8_t>(i)) : 0;
      wrong += got[i][k] != want;
    }
    EXPECT_EQ(wrong, 0u) << "tail " << i;
  }
}

// A peer that goes away: the sender hears of the socket's failure, with what it took.
TEST_F(BulkSenderTest, APeerThatClosesEndsTheTailWithTheFailure) {
  constexpr size_t kTail = size_t{16} << 20;
  Start(kTail, 1);
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadUpTo(p.peer, 100'000, &got));
  ::close(p.peer);
  p.peer = -1;
  told.Await();
  base::MutexLock lock(&told.mu);
  EXPECT_EQ(told.error, EPIPE);
  EXPECT_GE(told.sent, got.size());
  EXPECT_LT(told.sent, kTail);
}

// Cancelled while its socket is full, a tail is never told of and its socket is left alone: the
// peer, reading all there is, finds no byte sent after the cancel, and the socket is the
// caller's to close.
TEST_F(BulkSenderTest, ACancelledTailLeavesItsSocketAlone) {
  constexpr size_t kTail = size_t{64} << 20;
  Start(kTail, 2);
  // Wait for the socket to fill: the sender then waits for room.
  pollfd out{p.ours, POLLOUT, 0};
  std::vector<uint8_t> got;
  for (int i = 0; i < 1000; ++i) {
    pollfd in{p.peer, POLLIN, 0};
    if (::poll(&in, 1, 0) == 1 && ::poll(&out, 1, 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bulk.Cancel(job);
  // Everything the peer can read now was sent before the cancel; the socket has room again
  // afterwards, which a sender still watching it would use.
  for (;;) {
    pollfd in{p.peer, POLLIN, 0};
    if (::poll(&in, 1, 50) != 1) break;
    uint8_t buf[1 << 16];
    const ssize_t n = ::read(p.peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  ::close(p.ours);
  p.ours = -1;
  uint8_t byte;
  EXPECT_EQ(::read(p.peer, &byte, 1), 0) << "bytes after the cancel";
  EXPECT_LT(got.size(), kTail);
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], PatternByte(k, 2)) << k;
  base::MutexLock lock(&told.mu);
  EXPECT_EQ(told.times, 0);
}

}  // namespace
}  // namespace rpc
