// RequestReader: reads the requests of one server connection (a Request header and an argument
// each), resolves the method each names and reads its argument, for the ConnectionServer that
// answers them.
//
// Two paths, one request at a time. The quick path (Next) takes a request from the read buffer
// without waiting, when it is whole there; most requests come that way. A request the buffer
// alone cannot give (the first on a connection, which brings descriptors; one larger than the
// buffer; one cut off by the end of the stream) is handed to the awaitable path (Finish), a
// coroutine on the connection's loop that waits for bytes, and which takes it up where the quick
// path left it: at its header or at its argument. The hand-over is this class's alone.
//
// A request is ready when it is read whole: its header, and either the method to call with its
// argument in values().arg, or refused(), the text its answer carries (a name that does not
// resolve, an argument that cannot be read).
//
// Example (on the connection's loop):
//   switch (reader.Next()) {
//     case RequestReader::Outcome::kReady:     answer reader.header() ...; break;
//     case RequestReader::Outcome::kNeedBytes: wait until the socket is readable, then Fill
//     case RequestReader::Outcome::kSuspended: co_spawn: if (co_await reader.Finish()) answer ...
//     case RequestReader::Outcome::kEnded:     reading is over
//   }
#ifndef RPC_REQUEST_READER_H_
#define RPC_REQUEST_READER_H_

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "chat/base/buffer_pool.h"
#include "chat/base/status.h"
#include "chat/rpc/event_loop.h"
#include "chat/rpc/header.h"
#include "chat/rpc/service_registry.h"
#include "chat/stream/byte_source.h"
#include "chat/stream/decoder.h"
#include "chat/stream/type_info.h"

namespace rpc {

// The argument and reply values of a method, kept for reuse.
struct CallValues {
  const stream::TypeInfo* arg_type = nullptr;
  const stream::TypeInfo* reply_type = nullptr;
  stream::ValuePtr arg;
  stream::ValuePtr reply;
};

class RequestReader {
 public:
  enum class Outcome : uint8_t {
    kReady,      // a request is read whole
    kNeedBytes,  // the buffer holds no whole request: Fill once the socket is readable
    kSuspended,  // the buffer cannot give the request: Finish reads it
    kEnded,      // no request can be read any more (nothing to answer)
  };

  // Reads the connected stream socket `fd`, which must stay open while the reader is used.
  // `registry` and `pool` must outlive the reader.
  RequestReader(int fd, const ServiceRegistry& registry, base::BufferPool* pool);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads what the socket has into the read buffer, once. False when it has nothing yet. The
  // end of the stream or a failure counts as something: from then on what the buffer cannot
  // give goes to Finish, which tells the decoder's story of it.
  bool Fill();
  // For a read made by the caller instead (the loop reads the sockets of a round together):
  // the room for it, then what it got (recv's return, with -errno on failure), which the next
  // Fill gives instead of reading. An empty room takes no read: Fill tells the story.
  std::span<uint8_t> ReadRoom() { return decoder_.Space(); }
  void Took(ssize_t result) { ahead_ = Received(result) ? Ahead::kBytes : Ahead::kNothing; }
  // The next request from the read buffer, without waiting.
  Outcome Next();
  // After Next gave kSuspended: reads the rest of the request, waiting for bytes when the
  // socket has none. True when the request is ready, false when no request can be read any more.
  asio::awaitable<bool> Finish();
  // The socket has bytes, has ended or failed: a Finish waiting for bytes goes on, from `io`'s
  // next round of handlers.
  void Readable(asio::io_context& io) {
    if (bytes_.waiting()) bytes_.Wake(io);
  }
  // Destroys a Finish waiting for bytes without resuming it.
  void Cancel() { bytes_.Cancel(); }
  // True while a Finish waits for bytes (not yet woken).
  bool waiting() const { return bytes_.waiting(); }
  // Bytes received from the socket so far.
  uint64_t received() const { return received_; }

  // The request made ready by the last Next or Finish. Valid until the next call of either.
  const Request& header() const { return *header_; }
  // Why it cannot be called: its answer's error text. OK when it can.
  const base::Status& refused() const { return refused_; }
  // When it can be called: the method and its values, the argument read, the reply empty.
  const ResolvedMethod& method() const { return method_; }
  CallValues& values() { return *values_; }

  // Between requests: when no byte is buffered, lets go of what an idle connection need not
  // keep and gives true.
  bool Rest();
  // Bytes received and not read yet.
  size_t buffered() const { return decoder_.buffered(); }
  // True once the decoder held much memory (see StreamDecoder::HeldMuch).
  bool HeldMuch() const { return decoder_.HeldMuch(); }

 private:
  // The decoder's source on the awaitable path: reads the socket, waiting on the loop when it is
  // empty.
  class Source : public stream::ByteSource {
   public:
    explicit Source(RequestReader* reader) : reader_(reader) {}
    asio::awaitable<void> WaitReadable() override;
    asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t> buf) override;

   private:
    RequestReader* reader_;
  };

  // Where Finish takes a request up.
  enum class Resume : uint8_t { kHeader, kArgument };
  // A read made by the caller that Fill has not given yet.
  enum class Ahead : uint8_t { kNone, kBytes, kNothing };

  // Takes in a read's outcome (recv's return, with -errno on failure); Fill's answer.
  bool Received(ssize_t result);
  // Resolves header()'s method, reusing the last one when the name is the same.
  bool Resolve();
  // A request that the quick path began goes on in the awaitable path: its header becomes the
  // reader's own, since the quick path's is shared by the thread's connections.
  void Suspend(Resume at);

  const int fd_;
  const ServiceRegistry& registry_;
  bool peer_done_ = false;  // the socket gave its end or a failure: nothing more will come
  uint64_t received_ = 0;
  Resume resume_ = Resume::kHeader;
  Ahead ahead_ = Ahead::kNone;
  ReadyWait bytes_;  // Finish's wait for bytes
  Source source_;
  stream::StreamDecoder decoder_;

  // The ready request's parts. On the quick path its header and values are the thread's, shared
  // by the connections of the loop (a quick request is answered before any other is read); a
  // request that Finish reads, which may wait, has the reader's own.
  const Request* header_ = nullptr;
  CallValues* values_ = nullptr;
  Request own_header_;
  CallValues own_values_;
  ResolvedMethod method_;
  base::Status refused_;
};

}  // namespace rpc

#endif  // RPC_REQUEST_READER_H_
