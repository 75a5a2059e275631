// ConnectionServer: serves the calls of one accepted TCP connection. It reads requests (a
// Request header and an argument each), resolves each method in the ServiceRegistry, runs it
// and writes the Response header and the reply (the EmptyReply on error). When a header can no
// longer be read, what was written still leaves and the connection is closed. The wire form is
// in doc/protocol.md.
//
// The road of a request. The connection belongs to one EventLoop for its whole life, which
// watches its socket, registered once. When the socket has bytes, one read fills the decoder's
// read buffer, and every request already whole in it is served in one go: decoded, run (methods
// never wait) and answered into the write buffer; the answers of the batch leave in one gather
// write. A request the buffer alone cannot give (the first on a connection, which brings
// descriptors; one larger than the buffer; one that needs further messages) is read by the
// decoder's awaitable path, a coroutine on the loop, and the batch goes on after it. Responses
// thus leave in the order of their requests.
//
// The connection's control state is two small enums: how it reads (Reading) and how it ends
// (Ending). Its ways in are the loop's (OnReady, Abandon), the writer's progress (OnProgress)
// and the awaitable reader's coroutine (ReadAwaiting):
//
//   Reading  kIdle     --bytes (OnReady)-->            serve the buffer
//            kServing  serving the buffer (Serve)  --> kIdle | kAwaiting | kHeld | kStopped
//            kAwaiting --request read (ReadAwaiting)-> answer it, serve the buffer
//            kHeld     --output drained (OnProgress)-> serve the buffer
//            kStopped  nothing more is read
//   Ending   kOpen
//            kDraining --output gone-->   kClosed   (reading has ended)
//            kLogging  --output gone-->   log the encoding failure, kClosed
//            kLogging  --write failed-->  kOpen: serve the buffer (nothing logged; reading goes on)
//            kClosed
//
// The loop asks the socket for bytes only in kIdle and kAwaiting, and for room only while
// output waits; every handler and the awaitable reader run on the loop's thread, so a response
// (header, body) is never interleaved. What reads a request, on the quick path or the awaitable
// one, is the RequestReader's.
//
// A request begun must be finished at a pace (ConnectionOptions::pace_ticks and pace_bytes, on
// the loop's pace clock): one that stalls ends the connection's reading, as the end of the
// stream would there: nothing is answered or logged for it, what was written still leaves, and
// the connection closes. A connection idle between requests is never paced: it stays open as
// long as its peer wants.
//
// Memory stays small and bounded. Between requests a connection holds no buffer: the read and
// write buffers are back in the BufferPool. A peer that does not read its responses makes the
// server hold about `max_unsent_bytes` of memory in output for it (plus one answer) and no more:
// beyond that its requests are left unread until the output drains (Backpressure). All
// connections together hold about their OutputBudget's limit in queued output: beyond it those
// with output queued are held the same way. Requests read are all answered, in order; a held
// peer that reads again is served again. Other connections are not affected.
//
// Example (on the loop's thread, with an accepted socket's descriptor):
//   rpc::ConnectionServer::Start(loop, registry, fd);
// or from any thread, with an asio socket:
//   rpc::ConnectionServer::Adopt(loop, registry, std::move(socket));
#ifndef RPC_CONNECTION_SERVER_H_
#define RPC_CONNECTION_SERVER_H_

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chat/base/buffer_pool.h"
#include "chat/rpc/backpressure.h"
#include "chat/rpc/event_loop.h"
#include "chat/rpc/header.h"
#include "chat/rpc/log.h"
#include "chat/rpc/request_reader.h"
#include "chat/rpc/service_registry.h"
#include "chat/rpc/socket_io.h"
#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"

namespace rpc {

// Above this much memory in unsent output a connection's requests are left unread: room for a
// few thousand small answers, or a long one and more.
inline constexpr size_t kMaxUnsentBytes = size_t{64} << 10;

// A request begun has this many ticks of the loop's pace clock (EventLoop::kPacePeriod each:
// at least 30 s in all) to be read whole; from then on each tick must bring kPaceBytes more of
// it, or reading ends there.
inline constexpr unsigned kPaceTicks = 3;
inline constexpr uint64_t kPaceBytes = 1024;

struct ConnectionOptions {
  size_t max_unsent_bytes = kMaxUnsentBytes;
  unsigned pace_ticks = kPaceTicks;  // 0: no pace
  uint64_t pace_bytes = kPaceBytes;
  OutputBudget* budget = nullptr;    // null: the process's (ProcessOutputBudget)
  base::BufferPool* pool = nullptr;  // null: the process-wide pool
  Log* log = nullptr;                // null: the process log
  uint64_t message_limit = 0;        // when not 0, the encoder's limit on one message
};

class ConnectionServer : public std::enable_shared_from_this<ConnectionServer>,
                         private EventLoop::Watcher,
                         private EventLoop::PaceWatcher,
                         private WritePort {
 public:
  // `registry` (and the pool and log of `options`) must outlive the server. Takes `fd`, a
  // connected stream socket, over.
  ConnectionServer(EventLoop& loop, const ServiceRegistry& registry, int fd,
                   ConnectionOptions options = {});
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Makes a ConnectionServer for the socket `fd` and serves the connection on `loop` until it
  // ends and is closed; returns at once. The server lives until then, or until the loop is
  // destroyed. REQUIRES: called on the loop's thread.
  static void Start(EventLoop& loop, const ServiceRegistry& registry, int fd,
                    ConnectionOptions options = {});
  // Start for an asio socket, from any thread: the socket's descriptor is taken from it and
  // served on `loop`.
  static void Adopt(EventLoop& loop, const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                    ConnectionOptions options = {});

 private:
  // How the connection reads.
  enum class Reading : uint8_t {
    kIdle,      // waits for bytes: a readiness wait is out; between requests no buffer is held
    kServing,   // serves the read buffer: only inside Serve
    kAwaiting,  // the awaitable reader finishes a request
    kHeld,      // the peer is not taking its output: its requests stay unread
    kStopped,   // nothing more is read
  };
  // How the connection ends.
  enum class Ending : uint8_t {
    kOpen,
    kDraining,  // reading has ended: the output still leaves, then the connection closes
    kLogging,   // an encoding failure: the output still leaves, then the line is logged
    kClosed,
  };

  // EventLoop::Watcher
  void OnReady(uint32_t events) override;
  void Abandon() override;
  bool ReadFirst(uint32_t events, SendBatch::Read* read) override;
  void OnRead(ssize_t result) override { reader_.Took(result); }
  void OnAfterSends() override;
  // EventLoop::PaceWatcher
  void OnPaceTick() override;
  // WritePort
  int fd() const override { return fd_; }
  void AwaitWritable(SocketWriter* writer) override;
  bool SendLater(const uint8_t* data, size_t size, SocketWriter* writer) override {
    return loop_.Send(fd_, data, size, writer);
  }
  void OnProgress() override;
  bool SendBulk(std::unique_ptr<stream::EncodedElements>* tail, SocketWriter* writer) override;
  bool TakesBulk() const override { return loop_.bulk() != nullptr; }
  // Waiting for bytes and open, progress only lets go of memory.
  bool ProgressMayWait() const override {
    return ending_ == Ending::kOpen &&
           (reading_ == Reading::kIdle || reading_ == Reading::kAwaiting);
  }

  // Asks the loop for what the state wants: bytes in kIdle and kAwaiting, room while output
  // waits; and the pace clock while a request begun waits for its bytes.
  void UpdateInterest();
  void UpdatePace();
  // The peer let a request begun stall: reading ends as at the end of the stream.
  void Stall();
  // Reads what the socket has, then serves it.
  void Continue();
  // Serves the requests whole in the buffer, flushes their answers, and goes on as Reading and
  // Ending say.
  void Serve();
  // Serves the requests whole in the buffer until one cannot be; sets reading_ to why.
  void ServeBuffered();
  // Between requests: waits for bytes, holding nothing when none is buffered.
  void Rest();
  // Hands the next request to the awaitable reader.
  void StartAwaiting();
  asio::awaitable<void> ReadAwaiting();

  // Answers the request the reader has made ready: runs its call, or answers with its refusal.
  void Answer();
  void SendResponse(const Request& header, const std::string& error, const void* reply,
                    const stream::TypeInfo* reply_type);
  void FailEncoding(std::string line);
  void EndReading();
  void FinishClosing();
  void Close();

  // Asks for freed memory to be given back once everything below is gone (the first member is
  // destroyed last), when the connection held much of it.
  struct TrimWhenGone {
    TrimWhenGone() = default;
    TrimWhenGone(const TrimWhenGone&) = delete;
    TrimWhenGone& operator=(const TrimWhenGone&) = delete;
    ~TrimWhenGone();
    bool wanted = false;
  };
  TrimWhenGone trim_;
  // The small members together, beside trim_, so that they share one word.
  Reading reading_ = Reading::kIdle;
  Ending ending_ = Ending::kOpen;
  uint32_t interest_ = 0;  // what the loop watches the socket for
  EventLoop& loop_;
  const ServiceRegistry& registry_;
  Log* const log_;
  int fd_;
  std::shared_ptr<ConnectionServer> self_;  // the loop's hold on the server until it closes
  RequestReader reader_;
  SocketWriter writer_;
  stream::StreamEncoder encoder_;
  Backpressure backpressure_;

  // The pace of the request begun: ticks since it began, and the bytes received and requests
  // answered at the last tick.
  const unsigned pace_ticks_;
  const uint64_t pace_bytes_;
  unsigned ticks_ = 0;
  uint64_t bytes_mark_ = 0;
  uint64_t answered_mark_ = 0;
  uint64_t answered_ = 0;  // requests read whole

  std::unique_ptr<std::string> closing_line_;  // kLogging: logged once the output has left
  std::shared_ptr<BulkSender::Job> bulk_job_;  // a tail being sent by the loop's BulkSender
};

}  // namespace rpc

#endif  // RPC_CONNECTION_SERVER_H_
