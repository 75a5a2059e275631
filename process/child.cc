/*
 * Starts processes by fork, with or without an exec, and keeps the pid until the process is
 * reaped. Running and Wait do the reaping and set ended_; from then on no call waits on or signals
 * that pid, which the system may give to another process. Kill ends in Wait, and Stop polls
 * Running until its deadline, then falls back on Kill.
 */
#include "chat/process/child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace process {

// The source is left with pid -1, so its destructor's Kill returns at once.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(other.ended_), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, as its pid is about to be overwritten.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    ended_ = other.ended_;
    status_ = other.status_;
  }
  return *this;
}

Child Child::Start(std::vector<std::string> argv, const StartOptions& options) {
  // Everything the child needs is built before the fork: after it only async-signal-safe calls
  // run.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> extra = options.extra_env;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (std::string& e : extra) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  // A failed fork comes back here too, with -1, which started() reports as false.
  if (pid != 0) return Child(pid);
  if (options.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);  // the parent ended before the call above
  }
  if (options.open_files != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    if (options.open_files_hard) {
      limit.rlim_cur = limit.rlim_max = options.open_files;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    } else if (limit.rlim_max > options.open_files) {
      // With 64 asked and a hard limit of 4096, the soft limit becomes 64; with a hard limit of 50
      // both stay as they are.
      limit.rlim_cur = options.open_files;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
  }
  // The copy dup2 makes has no close-on-exec flag, so a descriptor opened with O_CLOEXEC still
  // reaches the program.
  if (options.stdin_fd >= 0) ::dup2(options.stdin_fd, STDIN_FILENO);
  if (options.stdout_fd >= 0) ::dup2(options.stdout_fd, STDOUT_FILENO);
  if (options.stderr_fd >= 0) ::dup2(options.stderr_fd, STDERR_FILENO);
  if (options.close_other_fds) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  if (options.search_path) {
    ::execvpe(args[0], args.data(), env.data());
  } else {
    ::execve(args[0], args.data(), env.data());
  }
  ::_exit(127);
}

Child Child::Fork(const std::function<void()>& body) {
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return Child(pid);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  body();
  ::_exit(0);
}

bool Child::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = status;
  // An error from waitpid also counts as ended, with status_ left as it was.
  ended_ = true;
  return false;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = status;
    ended_ = true;
  }
  return status_;
}

void Child::Kill() {
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

void Child::Stop(std::chrono::milliseconds patience) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
}

}  // namespace process
