// chat-web: the chat page and its WebSocket gateway to the chat server. Runs until SIGTERM or
// SIGINT, then closes every browser's connection and exits 0.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "chat/gateway/gateway.h"
#include "chat/gateway/log.h"
#include "chat/gateway/options.h"

namespace {

// Every WebSocket holds two descriptors, so allow as many as the hard limit lets us.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The installed page, found from where the program is, so that any install prefix works; a
// program still in its build folder serves the page built beside it.
std::string DefaultWebRoot() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return CHAT_WEB_INSTALLED_ROOT;
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.rfind('/'));
  if (dir == CHAT_WEB_BUILD_DIR) return dir + "/www";
  return dir + "/" CHAT_WEB_ROOT_FROM_BIN;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::optional<gateway::Options> options = gateway::ParseOptions(argc, argv, &error);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), gateway::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(gateway::kUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::puts("chat-web " CHAT_VERSION);
    return 0;
  }
  if (options->web_root.empty()) options->web_root = DefaultWebRoot();
  // A log write to a standard error whose reader has gone must fail and be ignored; sockets are
  // written without the signal already.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  if (::access(options->web_root.c_str(), R_OK | X_OK) != 0) {
    gateway::WriteLog("No page in " + options->web_root + ": only /ws is served");
  }
  gateway::Gateway gateway(*options);
  if (!gateway.Listen(&error)) {
    gateway::WriteLog(error);
    return 1;
  }
  gateway.Run(/*handle_signals=*/true);
  gateway::WriteLog("Web gateway stopped");
  return 0;
}
