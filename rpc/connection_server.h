// ConnectionServer: serves the calls of one accepted TCP connection. Its reading task reads a
// Request header and an argument at a time, resolves the method in the ServiceRegistry and
// starts a task per call; each call's task runs Invoke and writes the Response header and the
// reply (the EmptyReply on error) as one piece, then flushes. When a header can no longer be
// read, the reading task waits for the calls in flight and their output, and closes the
// connection. The wire form is in doc/protocol.md.
//
// The connection's strand is its send lock: the reading task, the calls and the writes all run
// on it, so a response (header, body, flush) is never interleaved with another.
//
// Memory stays small and bounded. An idle connection holds no task and no buffer: its reading
// task ends at a message boundary when no byte is waiting and starts again when bytes arrive,
// and the read and write buffers come from a shared BufferPool only while bytes move. A peer
// that does not read its responses makes the server hold about `max_unsent_bytes` of output for
// it (plus one response) and no more: beyond that its requests are left unread, and calls
// already read wait before they run, until the output drains. Other connections are not
// affected.
//
// Example (in an accept loop):
//   rpc::ConnectionServer::Start(registry, std::move(socket));
#ifndef RPC_CONNECTION_SERVER_H_
#define RPC_CONNECTION_SERVER_H_

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/header.h"
#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "rpc/socket_io.h"
#include "stream/buffer_pool.h"
#include "stream/decoder.h"
#include "stream/encoder.h"

namespace rpc {

// Above this much unsent output a connection's requests are left unread.
inline constexpr size_t kMaxUnsentBytes = size_t{4} << 20;

struct ConnectionOptions {
  size_t max_unsent_bytes = kMaxUnsentBytes;
  stream::BufferPool* pool = nullptr;      // null: the process-wide pool
  Log* log = nullptr;                      // null: the process log
  uint64_t message_limit_for_testing = 0;  // when not 0, the encoder's limit on one message
};

// The pool of read and write buffers shared by all connections of the process.
stream::BufferPool& ConnectionBufferPool();

class ConnectionServer : public std::enable_shared_from_this<ConnectionServer> {
 public:
  // `registry` (and the pool and log of `options`) must outlive the server.
  ConnectionServer(const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                   ConnectionOptions options = {});
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Makes a ConnectionServer for `socket` and serves the connection in tasks of its own until
  // it ends and is closed; returns at once. The server lives until then. The socket's executor
  // becomes the connection's strand when it is a strand of an io_context (as the listener
  // gives); otherwise a new strand on it is made.
  static void Start(const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                    ConnectionOptions options = {});

  // The connection's strand: its reading task, its calls and its writes run on it.
  const asio::any_io_executor& executor() const { return strand_; }

 private:
  // The reading task: reads requests and starts their calls, until a header cannot be read;
  // then waits for the calls in flight and their output, and closes the connection. While the
  // connection is idle the task does not exist: it ends, leaving only a wait for readability
  // (WaitForBytes), and starts again when bytes arrive. REQUIRES: runs on executor().
  asio::awaitable<void> Run();
  void WaitForBytes();
  void ReleaseIfIdle();

  struct Call {
    std::string service_method;
    uint64_t seq = 0;
    ResolvedMethod method;
    stream::ValuePtr arg;
    stream::ValuePtr reply;
  };

  void StartCall(Call call);
  void RunCall(Call& call);
  void RunDeferredCalls();
  void SendResponse(const std::string& service_method, uint64_t seq, const std::string& error,
                    const void* reply, const stream::TypeInfo* reply_type);
  void FailEncoding(std::string line);
  void FinishClosing();
  void OnWriteProgress();
  bool OverBound() const;
  void Close();
  asio::awaitable<void> Sleep();
  void Wake();

  const ServiceRegistry& registry_;
  const ConnectionOptions options_;
  asio::any_io_executor strand_;
  asio::ip::tcp::socket socket_;
  SocketSource source_;
  SocketWriter writer_;
  stream::StreamDecoder decoder_;
  stream::StreamEncoder encoder_;
  // The reading task sleeps on it (made at the first sleep, which most connections never
  // have); Wake cancels it.
  std::unique_ptr<asio::steady_timer> wake_;

  size_t calls_in_flight_ = 0;  // started and not yet answered, deferred ones included
  std::vector<Call> deferred_;  // calls waiting for the output to drain below the bound
  bool closing_ = false;        // an encoding failure: close once the output has left
  std::string closing_line_;    // and then log this
  bool closed_ = false;
  bool parked_ = false;  // the reading task has ended, leaving the wait of WaitForBytes
};

}  // namespace rpc

#endif  // RPC_CONNECTION_SERVER_H_
