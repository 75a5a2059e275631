// Child: a program started by this one, known by its pid. The destructor kills it by its pid and
// reaps it, so that no test, benchmark or tool leaves one behind, whatever path it took.
//
// Example:
//   process::Child server = process::Child::Start({"build/server/chat-server"},
//                                                 {.stderr_fd = log_fd});
//   ...
//   server.Stop(std::chrono::seconds(10));   // a termination request, later a kill
#ifndef PROCESS_CHILD_H_
#define PROCESS_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace process {

struct StartOptions {
  // The child's standard input, output and error: these descriptors, or with -1 this
  // process's own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Closes every other descriptor the child would inherit (those without close-on-exec).
  bool close_other_fds = false;
  // When not 0, the child's soft limit of open files (where its hard limit allows it), and
  // with `open_files_hard` its hard limit too, so that it cannot raise it.
  uint64_t open_files = 0;
  bool open_files_hard = false;
  // Killed when the thread that started it ends (so when this process ends).
  bool die_with_parent = false;
  // `argv[0]` is looked up in PATH when it has no slash.
  bool search_path = false;
  // "NAME=value" entries added to this process's environment.
  std::vector<std::string> extra_env = {};
};

class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs `argv`; a child that cannot run it exits with status 127 (126 when its limits cannot
  // be set). Not started (started() false) when this process cannot fork.
  static Child Start(std::vector<std::string> argv, const StartOptions& options = {});

  // Forks a copy of this process that runs `body` and then exits with status 0. The copy dies
  // with this process's thread that forked it. For a server built into the calling program;
  // the caller has no other threads that the copy would need.
  static Child Fork(const std::function<void()>& body);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Whether it still runs; an ended child is reaped and its status kept.
  bool Running();
  // Waits for it to end by itself; gives its wait status (-1 when it never started).
  int Wait();
  // Kills it by its pid (SIGKILL) and reaps it.
  void Kill();
  // A termination request (SIGTERM), then a kill when it has not ended within `patience`.
  void Stop(std::chrono::milliseconds patience);
  // The wait status of an ended child; 0 before.
  int status() const { return status_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace process

#endif  // PROCESS_CHILD_H_
