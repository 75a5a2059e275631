#include "chat/rpc/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace rpc {
namespace {

// The text "YYYY/MM/DD HH:MM:SS " is this long when the year has four digits.
constexpr size_t kPrefixSize = 20;

// Appends `value` in decimal with at least `width` digits, zero-padded.
void AppendPadded(std::string* out, long long value, int width) {
  if (value < 0) {
    *out += '-';
    value = -value;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) *out += '0';
  while (n > 0) *out += digits[--n];
}

void AppendPrefix(std::string* out, const std::tm& t) {
  AppendPadded(out, static_cast<long long>(t.tm_year) + 1900, 4);
  *out += '/';
  AppendPadded(out, t.tm_mon + 1, 2);
  *out += '/';
  AppendPadded(out, t.tm_mday, 2);
  *out += ' ';
  AppendPadded(out, t.tm_hour, 2);
  *out += ':';
  AppendPadded(out, t.tm_min, 2);
  *out += ':';
  AppendPadded(out, t.tm_sec, 2);
  *out += ' ';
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

// The date and time text of the second `now`, made again only when the second changes. Each
// thread keeps its own, so that no lock is needed.
const std::string& PrefixFor(std::time_t now) {
  thread_local std::time_t second = -1;
  thread_local std::string prefix;
  if (now != second || prefix.empty()) {
    std::tm local{};
    localtime_r(&now, &local);
    prefix.clear();
    AppendPrefix(&prefix, local);
    second = now;
  }
  return prefix;
}

// The line under construction, kept by its thread from line to line unless it grew large.
std::string& LineBuffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

void Trim(std::string& line) {
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

// The log a thread's gathered lines went to, and where the last of them ends in its buffer.
struct Gathered {
  int depth = 0;
  Log* log = nullptr;
  uint64_t end = 0;
};

Gathered& ThreadGathered() {
  thread_local Gathered gathered;
  return gathered;
}

}  // namespace

Log::Gather::Gather() { ++ThreadGathered().depth; }

Log::Gather::~Gather() {
  if (--ThreadGathered().depth == 0) FlushGathered();
}

void Log::FlushGathered() {
  Gathered& g = ThreadGathered();
  if (g.log == nullptr) return;
  Log* log = std::exchange(g.log, nullptr);
  log->WriteUpTo(g.end);
}

uint64_t Log::Append(const std::string& line) {
  base::MutexLock lock(&mu_);
  // A full buffer is written out first, by this thread or by the one writing already: while
  // the descriptor takes nothing, whoever appends waits here, holding the locks it holds (the
  // room's), as it would in a blocked write.
  while (!buffered_.empty() && buffered_.size() + line.size() > max_buffered_) {
    WriteUpToLocked(appended_);
  }
  buffered_.append(line);
  appended_ += line.size();
  return appended_;
}

void Log::WriteUpTo(uint64_t end) {
  if (written_.load(std::memory_order_acquire) >= end) return;  // another's write took it
  base::MutexLock lock(&mu_);
  WriteUpToLocked(end);
}

void Log::WriteUpToLocked(uint64_t end) {
  while (written_.load(std::memory_order_relaxed) < end) {
    if (writing_) {
      wrote_.Wait(&mu_);
      continue;
    }
    // Everything appended so far leaves in one write: the lines of other threads too.
    writing_ = true;
    out_.swap(buffered_);
    mu_.Unlock();
    WriteAll(fd_, out_.data(), out_.size());
    const size_t size = out_.size();
    out_.clear();
    Trim(out_);
    mu_.Lock();
    writing_ = false;
    written_.store(written_.load(std::memory_order_relaxed) + size, std::memory_order_release);
    wrote_.SignalAll();
  }
}

void Log::WriteLine(const std::string& line) {
  Gathered& g = ThreadGathered();
  if (g.depth > 0 && g.log != nullptr && g.log != this) FlushGathered();
  const uint64_t end = Append(line);
  if (g.depth > 0) {
    g.log = this;
    g.end = end;
    return;
  }
  WriteUpTo(end);
}

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  std::string line;
  line.reserve(kPrefixSize + message.size() + 1);
  AppendPrefix(&line, t);
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Log::Write(std::string_view message) { Write({message}); }

void Log::Write(std::initializer_list<std::string_view> pieces) {
  // The clock is read before the text is formatted; the lock covers only the write.
  const std::string& prefix = PrefixFor(std::time(nullptr));
  size_t size = prefix.size() + 1;
  for (std::string_view p : pieces) size += p.size();
  std::string& line = LineBuffer();
  line.reserve(size);
  line.append(prefix);
  for (std::string_view p : pieces) line.append(p);
  if (line.size() == prefix.size() || line.back() != '\n') line += '\n';
  WriteLine(line);
  Trim(line);
}

Log& ProcessLog() {
  // Never destroyed: tasks may still log while the process exits.
  static Log* const log = new Log(STDERR_FILENO);
  return *log;
}

}  // namespace rpc
