// The process log: every log line of the server goes to standard error through one Log, each
// line prefixed with the local date and time and written whole, with one write, under a lock
// (or with the other lines of a Gather).
// The date and time text is made at most once per second per thread; a line is put together in
// a buffer that its thread keeps.
//
// Example:
//   rpc::ProcessLog().Write("Chat server started on :8080");
//   // 2026/12/17 02:40:57 Chat server started on :8080
#ifndef RPC_LOG_H_
#define RPC_LOG_H_

#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace rpc {

class Log {
 public:
  // Writes to file descriptor `fd`, which must stay open while the log is used.
  explicit Log(int fd) : fd_(fd) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Prefixes the local date and time read now, adds a line feed unless the message already ends
  // with one, and writes the line with a single write. A failed write is ignored.
  void Write(std::string_view message);
  // The same for the message made of `pieces` put together, without making it first.
  void Write(std::initializer_list<std::string_view> pieces);

  // While a Gather lives on a thread, the lines that thread writes wait in a buffer of the
  // thread's and leave together, whole lines in writes of at most 4 KiB, when the Gather ends,
  // when the lines go to another Log, or at FlushGathered: a run of calls served together then
  // costs one write. Nests.
  class Gather {
   public:
    Gather();
    ~Gather();
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
  };
  // Writes the lines this thread has gathered; a writer calls it before its output leaves, so
  // that a call's line is written before its answer.
  static void FlushGathered();

 private:
  void WriteLine(const std::string& line);

  const int fd_;
  std::mutex mu_;
};

// "YYYY/MM/DD HH:MM:SS message\n" for the broken-down local time `t`.
std::string FormatLogLine(const std::tm& t, std::string_view message);

// The log on standard error.
Log& ProcessLog();

}  // namespace rpc

#endif  // RPC_LOG_H_
