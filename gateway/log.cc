/*
 * Builds a whole dated line in memory, then sends it straight to descriptor 2, going on after a
 * short write until no byte is left or a write fails.
 */
#include "chat/gateway/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace gateway {

std::string FormatLogLine(std::time_t t, std::string_view message) {
  std::tm local{};
  localtime_r(&t, &local);
  char prefix[64];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, static_cast<size_t>(n));
  line.append(message);
  // A message that ends in a newline gets no second one. The prefix ends in a space, so back() has
  // a character even when the message is empty.
  if (line.back() != '\n') line += '\n';
  return line;
}

void WriteLog(std::string_view message) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace gateway
