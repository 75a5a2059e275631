/*
 * Re-executes the running test binary with a filter that names the current test, using an
 * environment variable to tell child from parent, so the same call goes separate ways in the two
 * processes.
 */
#include "chat/rpc/testing/fresh_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "chat/process/child.h"

namespace rpc::testing {
namespace {

constexpr char kChildVariable[] = "CHAT_TEST_FRESH_PROCESS";

}  // namespace

bool InFreshProcess() {
  if (std::getenv(kChildVariable) != nullptr) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  process::Child child = process::Child::Start(
      {"/proc/self/exe", filter},
      {.die_with_parent = true, .extra_env = {std::string(kChildVariable) + "=1"}});
  EXPECT_TRUE(child.started()) << "fork failed";
  if (!child.started()) return false;
  const int status = child.Wait();
  // Death by a signal leaves WIFEXITED false, so a crash fails the parent's test as a nonzero exit
  // does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << filter << " failed in its own process (status " << status << ")";
  return false;
}

}  // namespace rpc::testing
