// The two sides of a TCP connection as the stream code sees them: SocketSource, the ByteSource
// that a StreamDecoder reads, and SocketWriter, the write buffer in front of the socket that a
// StreamEncoder writes into. SocketWriter writes to the socket's descriptor itself and asks its
// WritePort to be told when a full socket can take more: AsioWritePort does that through an asio
// socket (the client), the server's connections through their event loop.
//
// Neither holds memory while the connection is idle: SocketSource waits for readability without
// a buffer, and SocketWriter takes its 4096-byte buffers from a BufferPool and gives each back
// as soon as the socket has taken its bytes.
//
// Example (on the connection's strand):
//   AsioWritePort port(&socket, &strand);
//   SocketWriter writer(&port, &pool);
//   StreamEncoder encoder(&writer);
//   encoder.WriteValue(header); encoder.WriteValue(body);
//   writer.Flush();   // sent at once as far as the socket takes it; the rest when it can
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

#include "chat/base/buffer_pool.h"
#include "chat/base/status.h"
#include "chat/rpc/backpressure.h"
#include "chat/rpc/event_loop.h"
#include "chat/stream/byte_source.h"
#include "chat/stream/encoder.h"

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

class SocketWriter;

// A streamed reply leaves a slice per turn of its writer (a round of the server's loop), then
// the writer gives the loop back even when the socket would take more, so that one long reply
// delays the loop's other connections by a slice, not by its whole length. The streaming writers
// of a thread share this many bytes per round, so that a round stays short however many replies
// stream; each takes at least kMinStreamSlice, below which the loop turns and system calls per
// byte begin to cost more than the copying.
inline constexpr size_t kStreamBytesPerRound = 128 * 1024;
inline constexpr size_t kMinStreamSlice = 16 * 1024;

// Where a SocketWriter writes: a connected stream socket, and a way to learn when it can take
// more.
class WritePort {
 public:
  virtual ~WritePort() = default;
  // The socket's descriptor.
  virtual int fd() const = 0;
  // Calls writer->OnWritable() once the socket may take more bytes or has failed; later, never
  // from within this call. A writer that ends its turn asks with a socket that has room.
  virtual void AwaitWritable(SocketWriter* writer) = 0;
  // Hands `size` bytes at `data` to a sender that sends them later and tells writer->OnSent;
  // false when there is none, and the writer sends by itself.
  virtual bool SendLater(const uint8_t* data, size_t size, SocketWriter* writer) {
    (void)data, (void)size, (void)writer;
    return false;
  }
  // Told each time the writer has written after waiting for the socket or for the sender of
  // SendLater, successfully or not; never from within Write or Flush.
  virtual void OnProgress() {}
  // True when OnProgress after a send of SendLater that the socket took whole may come late.
  virtual bool ProgressMayWait() const { return false; }
  // Takes `*tail`, a streamed tail longer than a round's share whose bytes are next on the
  // socket, to send it off the writer's thread; writer->OnBulkSent follows, on that thread,
  // never from within this call. False when there is no such sender: the writer sends it.
  virtual bool SendBulk(std::unique_ptr<stream::EncodedElements>* tail, SocketWriter* writer) {
    (void)tail, (void)writer;
    return false;
  }
  // True when SendBulk takes tails.
  virtual bool TakesBulk() const { return false; }
};

// A WritePort over an asio socket. `socket` and `strand` must outlive the port; the wait holds
// the KeepAlive owner until its handler has run.
class AsioWritePort : public WritePort {
 public:
  AsioWritePort(asio::ip::tcp::socket* socket, const asio::any_io_executor* strand)
      : socket_(socket), strand_(strand) {}
  int fd() const override { return socket_->native_handle(); }
  void AwaitWritable(SocketWriter* writer) override;
  void KeepAlive(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

 private:
  asio::ip::tcp::socket* socket_;
  const asio::any_io_executor* strand_;
  std::weak_ptr<void> owner_;
};

// The write buffer of a connection. Write appends to a 4096-byte block from the pool; a full
// block, and at Flush the partly filled one, joins the queue of unsent output. The queue goes to
// the socket in gather writes without waiting; what the socket does not take waits in the queue
// until the port says the socket can take more. Writers never wait for the socket.
//
// A streamed message (WriteStreamed) joins the queue as a tail that is read into blocks only as
// the socket takes the bytes in front of it, a gather write's worth at a time, and leaves a
// slice per turn of the writer (kStreamBytesPerRound); when the last
// streamed reply in the process has left, freed memory is handed back to the system (off the
// caller's thread: see memory_trim.h).
//
// The first failure of the socket is kept: from then on every Write and Flush fails at once with
// it, and the unsent output is dropped.
//
// REQUIRES: every member function is called where the port calls OnWritable (the connection's
// strand or loop). `port` and `pool` must outlive the writer, and the writer must outlive the
// port's wait: wait until writing() is false before destroying it, or tie its owner's life to
// the wait (AsioWritePort::KeepAlive).
class SocketWriter : public stream::Destination, public OutputGauge, public EventLoop::Sender {
 public:
  SocketWriter(WritePort* port, base::BufferPool* pool);
  ~SocketWriter() override;
  SocketWriter(const SocketWriter&) = delete;
  SocketWriter& operator=(const SocketWriter&) = delete;

  base::Status Write(std::span<const uint8_t> bytes) override;
  // Queues `head`, then the bytes of `tail`, which are read into blocks only as the socket takes
  // what is in front of them: a long reply holds a few blocks at a time, not its whole size.
  // Writes that follow queue behind it.
  base::Status WriteStreamed(std::span<const uint8_t> head,
                             std::unique_ptr<stream::EncodedElements> tail) override;
  // Queues what the write buffer holds, so that it leaves with the next write to the socket.
  base::Status Flush();

  // The port's answer to AwaitWritable: writes what the socket takes now.
  void OnWritable();
  // The outcome of a send handed to the port's SendLater.
  void OnSent(int result) override;
  // The outcome of a tail handed to the port's SendBulk: the bytes the socket took, and 0 when
  // they are all of them, else the socket's errno.
  void OnBulkSent(size_t sent, int error);
  bool ReportMayWait() const override {
    return queue_.empty() && current_size_ == 0 && port_->ProgressMayWait();
  }

  // Bytes written (flushed or not) that the socket has not taken yet, those of a streamed tail
  // not yet read included.
  size_t unsent() const { return unsent_; }
  // The memory those bytes hold: each block at its whole size, each streamed tail not yet read
  // at kTailCost.
  size_t held() const override {
    return queued_ + (current_ ? base::kBufferSize : 0) + (handed_ ? base::kBufferSize : 0);
  }
  size_t queued() const override { return queued_; }
  // Counts what the queue holds in `budget` from now on. `budget` must outlive the writer.
  void set_budget(OutputBudget* budget) { budget_ = budget; }
  // True once the queue has held kHeldMuch bytes or more.
  bool held_much() const { return held_much_; }
  static constexpr size_t kHeldMuch = size_t{8} << 10;
  // True while the writer waits for the socket to take more.
  bool writing() const { return writing_; }
  // True while a streamed reply is being written: bulk output.
  bool streaming() const { return streaming_; }
  // True when nothing is buffered, queued or being written.
  bool idle() const { return !writing_ && !handed_ && !bulk_ && unsent_ == 0; }
  bool failed() const override { return !failure_.ok(); }
  const base::Status& failure() const { return failure_; }

  // The most that this writer has held in blocks (streamed tails not yet read left out) right
  // after reading part of a streamed tail: what a long reply costs it at a time. Noted only
  // there, off the path of ordinary writes.
  size_t peak_buffered() const { return peak_buffered_; }

 private:
  struct Chunk {
    std::unique_ptr<base::BufferPool::Block> block;
    size_t size = 0;
    size_t sent = 0;                                // bytes at the front that the socket has taken
    std::unique_ptr<stream::EncodedElements> tail;  // a streamed tail of `size` bytes not yet read
  };

  void Queue();  // moves the current block to the queue
  // A tail that the port's SendBulk sends rather than the writer.
  bool Bulky(const Chunk& c) const {
    return c.tail && c.size > kStreamBytesPerRound && port_->TakesBulk();
  }
  // Reads streamed tails at the front into blocks as far as one gather write and `reach` bytes
  // reach; returns how many chunks at the front are blocks ready to be written.
  size_t ReadyChunks(size_t reach);
  // Turns the front of the tail at queue_[at], `reach` bytes or a little more, into blocks
  // before it.
  void ReadTail(size_t at, size_t reach);
  // Writes the queue as far as the socket takes it, unless the writer waits for the socket; what
  // is left waits for the port.
  void StartWrite();
  // Drops the first `n` queued bytes, which the socket has taken.
  void Sent(size_t n);
  // The socket has taken `n` more bytes, however they reached it.
  void Taken(size_t n) { unsent_ -= n; }
  // What a chunk of the queue holds: a block, or a streamed tail not yet read.
  static size_t Cost(const Chunk& c) { return c.block ? base::kBufferSize : kTailCost; }
  // The queue holds `n` bytes more, or fewer.
  void Hold(size_t n) {
    if (n == 0) return;
    queued_ += n;
    held_much_ = held_much_ || queued_ >= kHeldMuch;
    if (budget_ != nullptr) budget_->Add(n);
  }
  void Unhold(size_t n) {
    if (n == 0) return;
    queued_ -= n;
    if (budget_ != nullptr) budget_->Remove(n);
  }
  void Fail(int error);
  void EndStreaming();
  void DropUnsent();

  WritePort* port_;
  base::BufferPool* pool_;
  std::unique_ptr<base::BufferPool::Block> current_;  // the write buffer; null when empty
  size_t current_size_ = 0;
  std::vector<Chunk> queue_;  // unsent output in order; while writing_, its front is being written
  size_t unsent_ = 0;
  size_t pending_ = 0;  // of unsent_: streamed tails not yet read into blocks
  size_t peak_buffered_ = 0;
  size_t queued_ = 0;  // the memory the queue holds (Cost of each chunk)
  OutputBudget* budget_ = nullptr;
  bool held_much_ = false;
  bool writing_ = false;  // waiting for the port
  bool handed_ = false;   // handed_block_ is with the port's sender, ahead of the queue
  std::unique_ptr<base::BufferPool::Block> handed_block_;
  size_t handed_size_ = 0;
  bool bulk_ = false;       // the tail at the front of the queue is with the port's SendBulk
  bool streaming_ = false;  // a streamed tail was queued and the queue has not emptied since
  base::Status failure_;
};

}  // namespace rpc

#endif  // RPC_SOCKET_IO_H_
