#include "rpc/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rpc {
namespace {

// Appends `value` in decimal with at least `width` digits, zero-padded.
void AppendPadded(std::string* out, long long value, int width) {
  if (value < 0) {
    *out += '-';
    value = -value;
  }
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, value);
  out->append(buf, static_cast<size_t>(n));
}

// Writes all of `data` to `fd`, going on after interruptions and short writes; gives up
// silently on any other failure.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  std::string line;
  line.reserve(20 + message.size() + 1);
  AppendPadded(&line, static_cast<long long>(t.tm_year) + 1900, 4);
  line += '/';
  AppendPadded(&line, t.tm_mon + 1, 2);
  line += '/';
  AppendPadded(&line, t.tm_mday, 2);
  line += ' ';
  AppendPadded(&line, t.tm_hour, 2);
  line += ':';
  AppendPadded(&line, t.tm_min, 2);
  line += ':';
  AppendPadded(&line, t.tm_sec, 2);
  line += ' ';
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Log::Write(std::string_view message) {
  // The clock is read before the text is formatted; the lock covers only the write.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatLogLine(local, message);
  std::lock_guard<std::mutex> lock(mu_);
  WriteAll(fd_, line.data(), line.size());
}

Log& ProcessLog() {
  // Never destroyed: tasks may still log while the process exits.
  static Log* const log = new Log(STDERR_FILENO);
  return *log;
}

}  // namespace rpc
