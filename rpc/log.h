// The process log: every log line of the server goes to standard error through one Log, each
// line prefixed with the local date and time and written whole.
//
// A line is appended, a copy and no system call, to the log's one ordered buffer, so lines leave
// in the order in which they were appended: the room appends its line while its lock is held,
// and the log then tells the room's story in the room's order, whatever the threads. Whoever
// needs a line out writes everything buffered up to it and beyond in one write (a group commit:
// the lines of several threads share one write), and a thread whose line has left already with
// another's write writes nothing. The buffer is bounded: when standard error stops taking lines,
// those who append wait, as they would in a blocked write, and memory does not grow.
//
// The date and time text is made at most once per second per thread; a line is put together in
// a buffer that its thread keeps.
//
// Example:
//   rpc::ProcessLog().Write("Chat server started on :8080");
//   // 2026/12/17 02:40:57 Chat server started on :8080
#ifndef RPC_LOG_H_
#define RPC_LOG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "chat/base/mutex.h"

namespace rpc {

// Lines appended and not yet written are held up to this many bytes (or one line, if longer).
inline constexpr size_t kMaxBufferedLog = size_t{64} << 10;

class Log {
 public:
  // Writes to file descriptor `fd`, which must stay open while the log is used, holding at most
  // `max_buffered` bytes of lines not yet written.
  explicit Log(int fd, size_t max_buffered = kMaxBufferedLog)
      : fd_(fd), max_buffered_(max_buffered) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Prefixes the local date and time read now, adds a line feed unless the message already ends
  // with one, and appends the line; it is written before Write returns, with the lines before
  // it, unless a Gather lives on this thread. Waits while the buffer is full. A failed write is
  // ignored.
  void Write(std::string_view message);
  // The same for the message made of `pieces` put together, without making it first.
  void Write(std::initializer_list<std::string_view> pieces);

  // While a Gather lives on a thread, the lines that thread writes wait in the buffer and leave
  // when the Gather ends, when the thread writes to another Log, or at FlushGathered, each time
  // with every line before them (unless another's write took them already): a run of calls
  // served together then costs one write at most. Nests.
  class Gather {
   public:
    Gather();
    ~Gather();
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
  };
  // Writes the lines this thread has gathered, and those before them; a writer calls it before
  // its output leaves, so that a call's line is written before its answer.
  static void FlushGathered();

 private:
  // Appends `line`, then writes it unless a Gather lives on this thread.
  void WriteLine(const std::string& line) EXCLUDES(mu_);
  // Appends `line` to the buffer and returns where it ends; waits for room first.
  uint64_t Append(const std::string& line) EXCLUDES(mu_);
  // Returns once every byte before `end` has been written (or its write failed).
  void WriteUpTo(uint64_t end) EXCLUDES(mu_);
  // The same with mu_ held: writes the buffer itself (releasing mu_ meanwhile) or waits for the
  // thread that is.
  void WriteUpToLocked(uint64_t end) REQUIRES(mu_);

  const int fd_;
  const size_t max_buffered_;
  base::Mutex mu_;
  base::CondVar wrote_;                    // a write has ended
  std::string buffered_ GUARDED_BY(mu_);   // lines appended, not yet taken to write
  uint64_t appended_ GUARDED_BY(mu_) = 0;  // bytes ever appended
  bool writing_ GUARDED_BY(mu_) = false;   // a thread is writing out_
  std::string out_;                        // the lines being written; only the writing thread's
  std::atomic<uint64_t> written_{0};       // bytes ever written, changed under mu_
};

// "YYYY/MM/DD HH:MM:SS message\n" for the broken-down local time `t`.
std::string FormatLogLine(const std::tm& t, std::string_view message);

// The log on standard error.
Log& ProcessLog();

}  // namespace rpc

#endif  // RPC_LOG_H_
