/*
 * Runs a child with a pipe on each standard stream, writes the input, then collects both outputs
 * in one poll loop until they end or time runs out, and last reaps the child. A failure to set up
 * returns the default Outcome, with status -1.
 */
#include "chat/client/testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "chat/process/child.h"

namespace chat::client::testing {

Outcome RunProgram(std::vector<std::string> argv, const RunOptions& options) {
  Outcome run;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return run;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return run;
  }
  process::Child child = process::Child::Start(
      std::move(argv),
      {.stdin_fd = in[0], .stdout_fd = out[1], .stderr_fd = err[1], .search_path = true});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!child.started()) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return run;
  }
  // Larger input than a pipe holds is not needed by any test; a closed reader is ignored.
  ::signal(SIGPIPE, SIG_IGN);
  (void)::write(in[1], options.input.data(), options.input.size());
  if (options.while_running) options.while_running(child.pid());
  ::close(in[1]);

  // Time spent in while_running does not count against patience.
  auto deadline = std::chrono::steady_clock::now() + options.patience;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms, so the deadline is checked even when the program is silent.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, and the read below then returns 0, which ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // An output still open here means the deadline passed. A child ended by the kill has no exit
  // status, so status becomes -1, but what it wrote so far is kept.
  if (open > 0) child.Kill();  // by its pid
  const int status = child.Wait();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace chat::client::testing
