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
//   writer.Flush();                         // queued; sent by one async write at a time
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

#include "stream/buffer_pool.h"
#include "stream/byte_source.h"
#include "stream/encoder.h"
#include "stream/status.h"

namespace rpc {

// Reads a socket for a StreamDecoder. `socket` must outlive the source; the coroutines must run
// on the executor that serialises the socket's other users.
//
// An idle connection can give up its reading task altogether. Armed with ParkIfIdle while a
// request header is read, each read that the decoder asks for at a message boundary looks
// without waiting whether the socket has bytes; when it has none, the read fails with kIdleText.
// The decoder call then ends having consumed no part of a value (at most whole descriptor
// messages, which it keeps), so its caller can wait for the socket without any task and read the
// header again later. To know where messages end, the source follows the framing of every byte
// it delivers; after a framing error it never reports idle again.
class SocketSource : public stream::ByteSource {
 public:
  static constexpr std::string_view kIdleText = "rpc: no bytes waiting";

  explicit SocketSource(asio::ip::tcp::socket* socket) : socket_(socket) {}

  // Arms (or disarms) the look described above for the coming decoder call. Arm only for a
  // header read, and disarm as soon as it returns.
  void ParkIfIdle(bool arm) {
    park_if_idle_ = arm;
    idle_ = false;
  }
  // True when the last read failed with kIdleText; cleared by ParkIfIdle.
  bool idle() const { return idle_; }

  // Returns when bytes can be read, the peer has ended the stream, or the socket failed or was
  // closed; the following ReadSome tells which.
  asio::awaitable<void> WaitReadable() override;
  // A clean end of stream is "EOF"; any other failure carries the system's text.
  asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t> buf) override;

 private:
  enum class Framing : uint8_t { kLength, kLengthBytes, kBody, kLost };

  bool AtBoundary() const { return framing_ == Framing::kLength; }
  void Follow(std::span<const uint8_t> delivered);

  asio::ip::tcp::socket* socket_;
  bool park_if_idle_ = false;
  bool idle_ = false;
  bool non_blocking_ = false;  // set on the socket for the looks without waiting
  Framing framing_ = Framing::kLength;
  uint8_t length_bytes_ = 0;  // kLengthBytes: still to come
  uint64_t count_ = 0;        // kLengthBytes: the length so far; kBody: body bytes still to come
};

// The write buffer of a connection. Write appends to a 4096-byte block from the pool; a full
// block, and at Flush the partly filled one, joins the queue of unsent output, which one
// asynchronous gather write at a time hands to the socket. Writers never wait for the socket.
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
class SocketWriter : public stream::Destination {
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

  // Called on the strand with `arg` after each write to the socket completes, successfully or
  // not.
  void OnProgress(void (*fn)(void*), void* arg) {
    on_progress_ = fn;
    on_progress_arg_ = arg;
  }
  // Each write to the socket holds `owner` until its completion handler has run.
  void KeepAlive(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Bytes written (flushed or not) that the socket has not taken yet, those of a streamed tail
  // not yet read included.
  size_t unsent() const { return unsent_; }
  // True while a write to the socket is in progress.
  bool writing() const { return writing_; }
  // True when nothing is buffered, queued or being written.
  bool idle() const { return !writing_ && unsent_ == 0; }
  bool failed() const { return !failure_.ok(); }
  const stream::Status& failure() const { return failure_; }

  // Process-wide figures, for tests and benchmarks: unsent bytes over all writers now, and the
  // largest unsent amount that any one writer has held since the last reset; and the largest
  // amount that any one writer has held in blocks (streamed tails not yet read left out).
  static size_t TotalUnsentBytes();
  static size_t PeakUnsentBytes();
  static size_t PeakBufferedBytes();
  static void ResetPeakUnsentBytes();

 private:
  // A block of output, or a streamed tail (block null) with `size` bytes still to read.
  struct Chunk {
    std::unique_ptr<stream::BufferPool::Block> block;
    size_t size = 0;
    std::unique_ptr<stream::EncodedElements> tail;
  };

  void Queue();  // moves the current block to the queue
  void ReadTail(size_t at);  // turns the front of the tail at queue_[at] into blocks before it
  void StartWrite();
  void WriteDone(const asio::error_code& ec);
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
  std::vector<Chunk> queue_;  // the first `in_flight_` chunks are being written
  size_t in_flight_ = 0;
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
