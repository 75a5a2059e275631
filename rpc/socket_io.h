// The two sides of a TCP connection as the stream code sees them: SocketSource, the ByteSource
// that a StreamDecoder reads, and SocketWriter, the write buffer in front of the socket that a
// StreamEncoder writes into.
//
// Neither holds memory while the connection is idle: SocketSource waits for readability without
// a buffer, and SocketWriter takes its 4096-byte buffers from a BufferPool and gives each back
// as soon as the socket has taken its bytes.
//
// Example (on the connection's strand):
//   SocketWriter writer(&socket, strand, &pool);
//   StreamEncoder encoder(&writer);
//   encoder.WriteValue(header); encoder.WriteValue(body);
//   writer.Flush();   // sent at once as far as the socket takes it; the rest by async writes
#ifndef RPC_SOCKET_IO_H_
#define RPC_SOCKET_IO_H_

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rpc/backpressure.h"
#include "stream/buffer_pool.h"
#include "stream/byte_source.h"
#include "stream/encoder.h"
#include "stream/status.h"

namespace rpc {

// Reads a socket for a StreamDecoder. `socket` must outlive the source; the coroutines must run
// on the executor that serialises the socket's other users.
class SocketSource : public stream::ByteSource {
 public:
  explicit SocketSource(asio::ip::tcp::socket* socket) : socket_(socket) {}

  // Returns when bytes can be read, the peer has ended the stream, or the socket failed or was
  // closed; the following ReadSome tells which.
  asio::awaitable<void> WaitReadable() override;
  // A clean end of stream is "EOF"; any other failure carries the system's text.
  asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t> buf) override;

 private:
  asio::ip::tcp::socket* socket_;
};

// The write buffer of a connection. Write appends to a 4096-byte block from the pool; a full
// block, and at Flush the partly filled one, joins the queue of unsent output. The queue goes to
// the socket in gather writes: first one without waiting, then, for what the socket did not
// take, one asynchronous write at a time. Writers never wait for the socket.
//
// A streamed message (WriteStreamed) joins the queue as a tail that is read into blocks only as
// the socket takes the bytes in front of it, a gather write's worth at a time; when the last
// streamed reply in the process has left, freed memory is handed back to the system.
//
// The first failure of the socket is kept: from then on every Write and Flush fails at once with
// it, and the unsent output is dropped.
//
// REQUIRES: every member function is called on `*strand`, the executor that also runs the
// completion handlers. `socket`, `strand` and `pool` must outlive the writer, and the writer must
// outlive its last write: wait until writing() is false before destroying it, or tie its owner's
// life to the write with KeepAlive.
class SocketWriter : public stream::Destination, public OutputGauge {
 public:
  SocketWriter(asio::ip::tcp::socket* socket, const asio::any_io_executor* strand,
               stream::BufferPool* pool);
  ~SocketWriter() override;
  SocketWriter(const SocketWriter&) = delete;
  SocketWriter& operator=(const SocketWriter&) = delete;

  stream::Status Write(std::span<const uint8_t> bytes) override;
  // Queues `head`, then the bytes of `tail`, which are read into blocks only as the socket takes
  // what is in front of them: a long reply holds a few blocks at a time, not its whole size.
  // Writes that follow queue behind it.
  stream::Status WriteStreamed(std::span<const uint8_t> head,
                               std::unique_ptr<stream::EncodedElements> tail) override;
  // Queues what the write buffer holds, so that it leaves with the next write to the socket.
  stream::Status Flush();

  // Called on the strand with `arg` after each asynchronous write to the socket completes,
  // successfully or not; never from within Write or Flush.
  void OnProgress(void (*fn)(void*), void* arg) {
    on_progress_ = fn;
    on_progress_arg_ = arg;
  }
  // Each write to the socket holds `owner` until its completion handler has run.
  void KeepAlive(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Bytes written (flushed or not) that the socket has not taken yet, those of a streamed tail
  // not yet read included.
  size_t unsent() const override { return unsent_; }
  // True while a write to the socket is in progress.
  bool writing() const { return writing_; }
  // True when nothing is buffered, queued or being written.
  bool idle() const { return !writing_ && unsent_ == 0; }
  bool failed() const override { return !failure_.ok(); }
  const stream::Status& failure() const { return failure_; }

  // Process-wide figures, for tests and benchmarks: unsent bytes over all writers now, and the
  // largest unsent amount that any one writer has held since the last reset; and the largest
  // amount that any one writer has held in blocks (streamed tails not yet read left out).
  static size_t TotalUnsentBytes();
  static size_t PeakUnsentBytes();
  static size_t PeakBufferedBytes();
  static void ResetPeakUnsentBytes();

 private:
  struct Chunk {
    std::unique_ptr<stream::BufferPool::Block> block;
    size_t size = 0;
    size_t sent = 0;  // bytes at the front that the socket has taken
    std::unique_ptr<stream::EncodedElements> tail;  // a streamed tail of `size` bytes not yet read
  };

  void Queue();  // moves the current block to the queue
  // Reads streamed tails at the front into blocks as far as one gather write reaches; returns
  // how many chunks at the front are blocks ready to be written.
  size_t ReadyChunks();
  void ReadTail(size_t at);  // turns the front of the tail at queue_[at] into blocks before it
  // Starts writing the queue unless a write is out; with `try_now`, first without waiting.
  void StartWrite(bool try_now);
  // Drops the first `n` queued bytes, which the socket has taken.
  void Sent(size_t n);
  void WriteDone(const asio::error_code& ec, size_t n);
  void Fail(const asio::error_code& ec);
  void AddUnsent(size_t n);
  void NoteBuffered();
  void EndStreaming();
  void DropUnsent();

  asio::ip::tcp::socket* socket_;
  const asio::any_io_executor* strand_;
  stream::BufferPool* pool_;
  std::unique_ptr<stream::BufferPool::Block> current_;  // the write buffer; null when empty
  size_t current_size_ = 0;
  std::vector<Chunk> queue_;  // unsent output in order; while writing_, its front is being written
  size_t unsent_ = 0;
  size_t pending_ = 0;  // of unsent_: streamed tails not yet read into blocks
  bool writing_ = false;
  bool streaming_ = false;  // a streamed tail was queued and the queue has not emptied since
  stream::Status failure_;
  void (*on_progress_)(void*) = nullptr;
  void* on_progress_arg_ = nullptr;
  std::weak_ptr<void> owner_;
};

}  // namespace rpc

#endif  // RPC_SOCKET_IO_H_
