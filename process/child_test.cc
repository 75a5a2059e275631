/*
 * Runs real programs and a forked copy through Child and checks their output, wait status and
 * whether their pid is gone. Pipes carry what a child writes back to the test, and in one test
 * they also tell when the child is ready for a signal. Output wraps the usual round for a shell
 * line: start, read to the end, then wait.
 */
#include "chat/process/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace process {
namespace {

using std::chrono::seconds;

// Whether a process of that id exists; a reaped child's does not.
bool Exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Runs a shell line as a child with its standard output on a pipe; gives what it wrote.
std::string Output(const std::string& line, StartOptions options = {}, int* status = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  options.stdout_fd = out[1];
  Child child = Child::Start({"/bin/sh", "-c", line}, options);
  ::close(out[1]);
  // The write end was closed above because read reports the end only once no process holds one
  // open.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Waiting comes after reading: a child blocked on a full pipe would never end.
  int s = child.Wait();
  if (status != nullptr) *status = s;
  return text;
}

TEST(ChildTest, GivesTheExitStatusAndTheOutput) {
  int status = -1;
  EXPECT_EQ(Output("echo hi; exit 3", {}, &status), "hi\n");
  // The status is the raw one of waitpid, on Linux 3 << 8 = 768 for exit 3, so the macros take it
  // apart.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ChildTest, AProgramThatCannotRunExitsWith127) {
  Child child = Child::Start({"/nonexistent/program"});
  // The fork succeeded, so the failed exec shows only in the exit status.
  ASSERT_TRUE(child.started());
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
  EXPECT_FALSE(child.Running());
}

TEST(ChildTest, OptionsReachTheChild) {
  struct Case {
    const char* line;
    StartOptions options;
    const char* want;
  };
  const Case cases[] = {
      {"echo $CHILD_TEST_VALUE", {.extra_env = {"CHILD_TEST_VALUE=seen"}}, "seen\n"},
      {"ulimit -Sn; ulimit -Hn", {.open_files = 64, .open_files_hard = true}, "64\n64\n"},
      {"ulimit -Sn", {.open_files = 64}, "64\n"},
      {"echo found", {.search_path = true}, "found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Output(c.line, c.options), c.want);
  }
  // A program without a slash is looked up in PATH only when asked.
  Child found = Child::Start({"true"}, {.search_path = true});
  EXPECT_EQ(found.Wait(), 0);
  // Without search_path the name is a path relative to the working directory.
  Child not_found = Child::Start({"true"});
  EXPECT_EQ(WEXITSTATUS(not_found.Wait()), 127);
}

TEST(ChildTest, TheDestructorKillsAndReapsByPid) {
  pid_t pid;
  {
    Child child = Child::Start({"/bin/sleep", "1000"});
    ASSERT_TRUE(child.Running());
    pid = child.pid();
  }
  // An ended child that nobody has waited for still has its pid, so this checks the reaping as
  // well as the kill.
  EXPECT_FALSE(Exists(pid));
}

TEST(ChildTest, StopAsksFirstThenKills) {
  Child polite = Child::Start({"/bin/sleep", "1000"});
  polite.Stop(seconds(60));
  EXPECT_TRUE(WIFSIGNALED(polite.status()));
  EXPECT_EQ(WTERMSIG(polite.status()), SIGTERM);

  // One that ignores the request is killed when its time is up. It says when it ignores it.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as the shell did.
  Child stubborn =
      Child::Start({"/bin/sh", "-c", "trap '' TERM; echo ignoring; exec /bin/sleep 1000"},
                   {.stdout_fd = ready[1]});
  ::close(ready[1]);
  char said[9] = {};
  // Blocks until the 8 letters of "ignoring" arrive, by which time the trap is set; a SIGTERM sent
  // sooner could end the shell.
  EXPECT_EQ(::read(ready[0], said, 8), 8);
  ::close(ready[0]);
  stubborn.Stop(std::chrono::milliseconds(200));
  EXPECT_TRUE(WIFSIGNALED(stubborn.status()));
  EXPECT_EQ(WTERMSIG(stubborn.status()), SIGKILL);
}

TEST(ChildTest, ForkRunsTheBodyInACopy) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Child child = Child::Fork([&] {
    char c = 'x';
    (void)::write(fds[1], &c, 1);
  });
  ::close(fds[1]);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildTest, AMovedChildIsStillKilledOnce) {
  Child a = Child::Start({"/bin/sleep", "1000"});
  const pid_t pid = a.pid();
  Child b = std::move(a);
  // Only b holds the pid now, and after its Kill neither destructor has anything left to signal.
  EXPECT_FALSE(a.started());
  EXPECT_EQ(b.pid(), pid);
  b.Kill();
  EXPECT_FALSE(Exists(pid));
}

}  // namespace
}  // namespace process
