// Backpressure: whether a connection may take in its next request, judged by how much of its
// output the peer has not taken yet. A peer that does not read its responses gets no more of its
// requests read once that output passes the limit, and is read again once it has fallen back to
// the limit. The connection only stops reading; other connections go on as before.
//
// Example (in the connection's serving loop):
//   if (!backpressure.Admit(writer)) return;    // held: wait for the writer's progress
//   ...
//   if (backpressure.Resume(writer)) Serve();   // on the writer's progress
#ifndef RPC_BACKPRESSURE_H_
#define RPC_BACKPRESSURE_H_

#include <cstddef>

namespace rpc {

// What backpressure needs to know of a connection's writer.
class OutputGauge {
 public:
  virtual ~OutputGauge() = default;
  // Bytes written and not yet taken by the socket.
  virtual size_t unsent() const = 0;
  // A failed writer drops its output, so it never holds requests back: reading then goes on
  // until it fails on its own.
  virtual bool failed() const = 0;
};

class Backpressure {
 public:
  explicit Backpressure(size_t max_unsent) : max_unsent_(max_unsent) {}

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
  bool Open(const OutputGauge& out) const { return out.failed() || out.unsent() <= max_unsent_; }

  size_t max_unsent_;
  bool held_ = false;
};

}  // namespace rpc

#endif  // RPC_BACKPRESSURE_H_
