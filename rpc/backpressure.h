// Backpressure: whether a connection may take in its next request, judged by the memory that its
// unsent output holds. A peer that does not read its responses gets no more of its requests read
// once that memory passes the connection's limit, and is read again once it has fallen back to
// the limit. The connection only stops reading: every request read is answered, in order, and no
// answer is dropped. Other connections go on as before.
//
// Output is weighed by what it costs, not by its length on the wire: a block of the write buffer
// costs its whole size however little of it is used, and a streamed tail that points into shared
// bytes costs what reading it takes at a time (kTailCost), whatever its length.
//
// OutputBudget bounds the same for the whole process. Every connection adds to it what its
// queue holds; once the total passes the budget, every connection that has output queued (what
// its socket did not take) stops reading until the socket has taken it, however far below its
// own limit it is. Those are the connections that hold memory, the most first among them; a
// connection whose output all left reads on, so that peers who read are served all along.
//
// Example (in the connection's serving loop):
//   if (!backpressure.Admit(writer)) return;    // held: wait for the writer's progress
//   ...
//   if (backpressure.Resume(writer)) Serve();   // on the writer's progress
#ifndef RPC_BACKPRESSURE_H_
#define RPC_BACKPRESSURE_H_

#include <atomic>
#include <cstddef>

#include "chat/base/buffer_pool.h"

namespace rpc {

// What a streamed tail of shared bytes is counted as: the block that reading it fills at a time,
// which is more than the place it keeps in the shared bytes.
inline constexpr size_t kTailCost = base::kBufferSize;

// What backpressure needs to know of a connection's writer.
class OutputGauge {
 public:
  virtual ~OutputGauge() = default;
  // The memory that output not yet taken by the socket holds.
  virtual size_t held() const = 0;
  // Of held(), what waits in the queue because the socket did not take it (as counted in an
  // OutputBudget).
  virtual size_t queued() const = 0;
  // A failed writer drops its output, so it never holds requests back: reading then goes on
  // until it fails on its own.
  virtual bool failed() const = 0;
};

// The queued output of all connections of the process. Safe from any thread.
class OutputBudget {
 public:
  explicit OutputBudget(size_t limit) : limit_(limit) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  void Add(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void Remove(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  bool over() const { return held() > limit_; }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// The process's budget: beyond it, connections with queued output are held.
inline constexpr size_t kProcessOutputBudget = size_t{16} << 20;
OutputBudget& ProcessOutputBudget();

class Backpressure {
 public:
  // Holds beyond `max_held` bytes of the connection's own output, and beyond `budget` (when not
  // null) as said above. `budget` must outlive this.
  explicit Backpressure(size_t max_held, const OutputBudget* budget = nullptr)
      : max_held_(max_held), budget_(budget) {}

  // Before each request: true when it may be read. False holds the connection until Resume.
  bool Admit(const OutputGauge& out) {
    held_ = !Open(out);
    return !held_;
  }
  // After the output made progress: true, once, when a held connection may read again.
  bool Resume(const OutputGauge& out) {
    if (!held_ || !Open(out)) return false;
    held_ = false;
    return true;
  }
  bool held() const { return held_; }

 private:
  bool Open(const OutputGauge& out) const {
    if (out.failed()) return true;
    if (out.held() > max_held_) return false;
    return budget_ == nullptr || out.queued() == 0 || !budget_->over();
  }

  size_t max_held_;
  const OutputBudget* budget_;
  bool held_ = false;
};

}  // namespace rpc

#endif  // RPC_BACKPRESSURE_H_
