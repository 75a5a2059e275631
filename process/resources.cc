#include "chat/process/resources.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace process {

uint64_t RaiseOpenFileLimit(uint64_t at_least) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (at_least > limit.rlim_max) {
    rlimit raised{at_least, at_least};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return at_least;
  }
  // Not allowed above the hard limit: take what there is.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

long StatusKiB(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The sum over its threads of the nanoseconds each has run (/proc/PID/task/*/schedstat), else
// /proc/PID/stat's utime + stime, which count in clock ticks (10 ms), too coarse for a short
// run. A thread that ends during the run takes its time with it; the servers measured keep
// theirs.
double ProcessCpuSeconds(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* tasks = ::opendir((dir + "/task").c_str())) {
    uint64_t ns = 0;
    bool any = false;
    while (dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/task/" + e->d_name + "/schedstat");
      unsigned long long run = 0;
      if (in >> run) {
        ns += run;
        any = true;
      }
    }
    ::closedir(tasks);
    if (any) return static_cast<double>(ns) / 1e9;
  }
  std::ifstream in(dir + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The name in parentheses may hold spaces; the fields after it start with the state (3rd).
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = stat.c_str() + close + 1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace process
