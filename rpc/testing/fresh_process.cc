#include "rpc/testing/fresh_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace rpc::testing {
namespace {

constexpr char kChildVariable[] = "CHAT_TEST_FRESH_PROCESS";

}  // namespace

bool InFreshProcess() {
  if (std::getenv(kChildVariable) != nullptr) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string marker = std::string(kChildVariable) + "=1";

  // Everything the child needs is built before the fork: after it only exec-safe calls run.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::execve(self.c_str(), argv, env.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  if (pid <= 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << filter << " failed in its own process (status " << status << ")";
  return false;
}

}  // namespace rpc::testing
