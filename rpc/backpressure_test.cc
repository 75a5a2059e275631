#include "chat/rpc/backpressure.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace rpc {
namespace {

// A writer whose held output and failure the test sets by hand.
class FakeWriter : public OutputGauge {
 public:
  size_t held() const override { return held_; }
  size_t queued() const override { return queued_; }
  bool failed() const override { return failed_; }

  size_t held_ = 0;
  size_t queued_ = 0;
  bool failed_ = false;
};

constexpr size_t kLimit = 1000;

TEST(BackpressureTest, AdmitsUpToTheLimitAndHoldsBeyondIt) {
  struct Case {
    size_t held;
    bool failed;
    bool admitted;
  };
  const Case kCases[] = {
      {0, false, true},           {kLimit, false, true},
      {kLimit + 1, false, false}, {kLimit * 100, false, false},
      {kLimit + 1, true, true},  // a failed writer drops its output: reading goes on to its end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.held << (c.failed ? " failed" : ""));
    FakeWriter w;
    w.held_ = c.held;
    w.failed_ = c.failed;
    Backpressure b(kLimit);
    EXPECT_EQ(b.Admit(w), c.admitted);
    EXPECT_EQ(b.held(), !c.admitted);
  }
}

TEST(BackpressureTest, AHeldConnectionResumesOnceWhenTheOutputHasDrained) {
  FakeWriter w;
  Backpressure b(kLimit);
  w.held_ = kLimit + 1;
  ASSERT_FALSE(b.Admit(w));

  w.held_ = kLimit + 1;  // progress, but not enough
  EXPECT_FALSE(b.Resume(w));
  EXPECT_TRUE(b.held());

  w.held_ = kLimit;
  EXPECT_TRUE(b.Resume(w));
  EXPECT_FALSE(b.held());
  EXPECT_FALSE(b.Resume(w)) << "resumed once only";
}

TEST(BackpressureTest, AFailureReleasesAHeldConnection) {
  FakeWriter w;
  Backpressure b(kLimit);
  w.held_ = kLimit * 10;
  ASSERT_FALSE(b.Admit(w));
  w.failed_ = true;
  EXPECT_TRUE(b.Resume(w));
}

TEST(BackpressureTest, ResumeWithoutHoldDoesNothing) {
  FakeWriter w;
  Backpressure b(kLimit);
  ASSERT_TRUE(b.Admit(w));
  EXPECT_FALSE(b.Resume(w));
}

// Past the process's budget, a connection with queued output is held however little it holds;
// one whose output has all left, or whose writer failed, reads on.
TEST(BackpressureTest, PastTheBudgetConnectionsWithQueuedOutputAreHeld) {
  struct Case {
    size_t total;   // the budget's count, this connection's included
    size_t queued;  // this connection's queued output
    bool failed;
    bool admitted;
  };
  const Case kCases[] = {
      {kLimit, 100, false, true},        {kLimit + 1, 100, false, false},
      {kLimit * 50, 1, false, false},    {kLimit * 50, 0, false, true},
      {kLimit * 50, kLimit, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.queued << (c.failed ? " failed" : ""));
    OutputBudget budget(kLimit);
    budget.Add(c.total);
    FakeWriter w;
    w.held_ = c.queued + 100;  // below the connection's own limit
    w.queued_ = c.queued;
    w.failed_ = c.failed;
    Backpressure b(kLimit * 10, &budget);
    EXPECT_EQ(b.Admit(w), c.admitted);
  }
}

TEST(BackpressureTest, AConnectionHeldByTheBudgetResumesWhenItsOutputLeavesOrTheTotalFalls) {
  for (bool total_falls : {false, true}) {
    SCOPED_TRACE(total_falls ? "total falls" : "output leaves");
    OutputBudget budget(kLimit);
    budget.Add(kLimit + 500);
    FakeWriter w;
    w.held_ = w.queued_ = 500;
    Backpressure b(kLimit * 10, &budget);
    ASSERT_FALSE(b.Admit(w));
    EXPECT_FALSE(b.Resume(w));
    if (total_falls) {
      budget.Remove(kLimit);
    } else {
      w.held_ = w.queued_ = 0;
      budget.Remove(500);
    }
    EXPECT_TRUE(b.Resume(w));
  }
}

}  // namespace
}  // namespace rpc
