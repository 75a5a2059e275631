#include "chat/process/resources.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace process {
namespace {

TEST(ResourcesTest, ReadsTheStatusFieldsOfAProcess) {
  const long rss = ResidentKiB(::getpid());
  EXPECT_GT(rss, 0);
  EXPECT_GE(StatusKiB(::getpid(), "VmHWM"), rss);
  // A field name is matched whole, and an unknown field or process gives -1.
  EXPECT_EQ(StatusKiB(::getpid(), "VmRS"), -1);
  EXPECT_EQ(StatusKiB(::getpid(), "NoSuchField"), -1);
  EXPECT_EQ(ResidentKiB(-1), -1);
}

TEST(ResourcesTest, CountsCpuTime) {
  const double self = SelfCpuSeconds();
  const double by_pid = ProcessCpuSeconds(::getpid());
  EXPECT_GE(self, 0);
  EXPECT_GE(by_pid, 0);
  volatile uint64_t spin = 0;
  for (uint64_t i = 0; i < 50'000'000; ++i) spin = spin + i;
  EXPECT_GT(SelfCpuSeconds(), self);
  EXPECT_GT(ProcessCpuSeconds(::getpid()), by_pid);
  EXPECT_EQ(ProcessCpuSeconds(-1), -1);
}

TEST(ResourcesTest, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), saved.rlim_max);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // Above the hard limit: as far as allowed, and never lower than before.
  EXPECT_GE(RaiseOpenFileLimit(saved.rlim_max + 1), saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace process
