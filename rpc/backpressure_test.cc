#include "chat/rpc/backpressure.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace rpc {
namespace {

// A writer whose unsent output and failure the test sets by hand.
class FakeWriter : public OutputGauge {
 public:
  size_t unsent() const override { return unsent_; }
  bool failed() const override { return failed_; }

  size_t unsent_ = 0;
  bool failed_ = false;
};

constexpr size_t kLimit = 1000;

TEST(BackpressureTest, AdmitsUpToTheLimitAndHoldsBeyondIt) {
  struct Case {
    size_t unsent;
    bool failed;
    bool admitted;
  };
  const Case kCases[] = {
      {0, false, true},           {kLimit, false, true},
      {kLimit + 1, false, false}, {kLimit * 100, false, false},
      {kLimit + 1, true, true},  // a failed writer drops its output: reading goes on to its end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.unsent << (c.failed ? " failed" : ""));
    FakeWriter w;
    w.unsent_ = c.unsent;
    w.failed_ = c.failed;
    Backpressure b(kLimit);
    EXPECT_EQ(b.Admit(w), c.admitted);
    EXPECT_EQ(b.held(), !c.admitted);
  }
}

TEST(BackpressureTest, AHeldConnectionResumesOnceWhenTheOutputHasDrained) {
  FakeWriter w;
  Backpressure b(kLimit);
  w.unsent_ = kLimit + 1;
  ASSERT_FALSE(b.Admit(w));

  w.unsent_ = kLimit + 1;  // progress, but not enough
  EXPECT_FALSE(b.Resume(w));
  EXPECT_TRUE(b.held());

  w.unsent_ = kLimit;
  EXPECT_TRUE(b.Resume(w));
  EXPECT_FALSE(b.held());
  EXPECT_FALSE(b.Resume(w)) << "resumed once only";
}

TEST(BackpressureTest, AFailureReleasesAHeldConnection) {
  FakeWriter w;
  Backpressure b(kLimit);
  w.unsent_ = kLimit * 10;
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

}  // namespace
}  // namespace rpc
