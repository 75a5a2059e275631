#include "rpc/socket_io.h"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <malloc.h>

#include <atomic>
#include <cstring>

namespace rpc {
namespace {

// Buffers handed to one gather write; more wait for the next.
constexpr size_t kMaxGather = 64;

std::atomic<size_t> total_unsent{0};
std::atomic<size_t> peak_unsent{0};
std::atomic<size_t> peak_buffered{0};
std::atomic<int> streaming_writers{0};  // writers with a streamed tail not yet sent

void RaiseTo(std::atomic<size_t>& peak, size_t value) {
  size_t p = peak.load(std::memory_order_relaxed);
  while (value > p && !peak.compare_exchange_weak(p, value)) {
  }
}

}  // namespace

asio::awaitable<void> SocketSource::WaitReadable() {
  if (park_if_idle_ && AtBoundary()) co_return;  // ReadSome looks without waiting
  asio::error_code ec;
  co_await socket_->async_wait(asio::ip::tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<stream::ReadResult> SocketSource::ReadSome(std::span<uint8_t> buf) {
  asio::error_code ec;
  size_t n = 0;
  if (park_if_idle_ && AtBoundary()) {
    if (!non_blocking_) {
      socket_->non_blocking(true, ec);
      non_blocking_ = !ec;
    }
    if (!ec) n = socket_->read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      idle_ = true;
      co_return stream::ReadResult{0, stream::Status::Error(std::string(kIdleText))};
    }
    // Bytes came without waiting; the connection's other tasks still get their turn first, as
    // with a read through the reactor.
    if (n > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } else {
    // Through the reactor, never a synchronous read first: every read is then a point at which
    // the other tasks of the connection (its calls) get their turn on the strand.
    n = co_await socket_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
  if (n > 0) {
    Follow(buf.first(n));
    co_return stream::ReadResult{n, stream::Status()};
  }
  if (!ec || ec == asio::error::eof) co_return stream::ReadResult{0, stream::Status::Error("EOF")};
  co_return stream::ReadResult{0, stream::Status::Error(ec.message())};
}

void SocketSource::Follow(std::span<const uint8_t> delivered) {
  // The framing of doc/protocol.md: an unsigned length (one byte below 0x80, else a byte giving
  // the count of the length bytes that follow), then that many bytes of body.
  size_t i = 0;
  while (i < delivered.size() && framing_ != Framing::kLost) {
    switch (framing_) {
      case Framing::kLength: {
        const uint8_t b = delivered[i++];
        if (b < 0x80) {
          count_ = b;
          framing_ = count_ > 0 ? Framing::kBody : Framing::kLength;
        } else if (b >= 0xF8) {
          length_bytes_ = static_cast<uint8_t>(0x100 - b);
          count_ = 0;
          framing_ = Framing::kLengthBytes;
        } else {
          framing_ = Framing::kLost;  // the decoder stops inside this length
        }
        break;
      }
      case Framing::kLengthBytes:
        count_ = count_ << 8 | delivered[i++];
        if (--length_bytes_ == 0) {
          if (count_ >= stream::kMaxMessageSize) {
            framing_ = Framing::kLost;  // refused by the decoder, which stops before the body
          } else {
            framing_ = count_ > 0 ? Framing::kBody : Framing::kLength;
          }
        }
        break;
      case Framing::kBody: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(count_, delivered.size() - i));
        i += k;
        count_ -= k;
        if (count_ == 0) framing_ = Framing::kLength;
        break;
      }
      case Framing::kLost:
        break;
    }
  }
}

SocketWriter::SocketWriter(asio::ip::tcp::socket* socket, const asio::any_io_executor* strand,
                           stream::BufferPool* pool)
    : socket_(socket), strand_(strand), pool_(pool) {}

SocketWriter::~SocketWriter() { DropUnsent(); }

stream::Status SocketWriter::Write(std::span<const uint8_t> bytes) {
  if (failed()) return failure_;
  while (!bytes.empty()) {
    if (!current_) {
      current_ = pool_->Acquire();
      current_size_ = 0;
    }
    size_t n = std::min(stream::kBufferSize - current_size_, bytes.size());
    std::memcpy(current_->bytes + current_size_, bytes.data(), n);
    current_size_ += n;
    bytes = bytes.subspan(n);
    AddUnsent(n);
    if (current_size_ == stream::kBufferSize) {
      Queue();
      StartWrite();
    }
  }
  return stream::Status();
}

stream::Status SocketWriter::Flush() {
  if (failed()) return failure_;
  if (current_size_ > 0) {
    Queue();
  } else if (current_) {
    pool_->Release(std::move(current_));
  }
  StartWrite();
  return stream::Status();
}

stream::Status SocketWriter::WriteStreamed(std::span<const uint8_t> head,
                                           std::unique_ptr<stream::EncodedElements> tail) {
  if (failed()) return failure_;
  (void)Write(head);
  if (current_size_ > 0) Queue();
  const size_t size = static_cast<size_t>(tail->size());
  if (size > 0) {
    queue_.push_back(Chunk{nullptr, size, std::move(tail)});
    pending_ += size;
    AddUnsent(size);
    if (!streaming_) {
      streaming_ = true;
      streaming_writers.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return stream::Status();
}

void SocketWriter::ReadTail(size_t at) {
  Chunk& tail = queue_[at];
  std::vector<Chunk> blocks;
  while (tail.size > 0 && at + blocks.size() < kMaxGather) {
    std::unique_ptr<stream::BufferPool::Block> block = pool_->Acquire();
    const size_t want = std::min(tail.size, stream::kBufferSize);
    size_t n = tail.tail->Read({block->bytes, want});
    if (n < want) {
      // A tail shorter than it promised: the rest is zeros, so that the stream's framing holds.
      std::memset(block->bytes + n, 0, want - n);
      n = want;
    }
    tail.size -= n;
    pending_ -= n;
    blocks.push_back(Chunk{std::move(block), n, nullptr});
  }
  const bool done = tail.size == 0;
  if (done) queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(at));
  queue_.insert(queue_.begin() + static_cast<ptrdiff_t>(at),
                std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
  NoteBuffered();
}

void SocketWriter::Queue() {
  queue_.push_back(Chunk{std::move(current_), current_size_, nullptr});
  current_size_ = 0;
}

void SocketWriter::StartWrite() {
  if (writing_ || queue_.empty()) return;
  // A streamed tail within reach is read now, as far as this write can take; what is behind it
  // waits until it has been read whole.
  in_flight_ = 0;
  while (in_flight_ < queue_.size() && in_flight_ < kMaxGather) {
    if (queue_[in_flight_].tail) {
      ReadTail(in_flight_);
      if (in_flight_ < queue_.size() && queue_[in_flight_].tail) break;
      continue;
    }
    ++in_flight_;
  }
  if (in_flight_ == 0) return;
  writing_ = true;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(in_flight_);
  for (size_t i = 0; i < in_flight_; ++i) {
    buffers.emplace_back(queue_[i].block->bytes, queue_[i].size);
  }
  asio::async_write(
      *socket_, buffers,
      asio::bind_executor(*strand_, [this, keep = owner_.lock()](const asio::error_code& ec,
                                                                 size_t) { WriteDone(ec); }));
}

void SocketWriter::WriteDone(const asio::error_code& ec) {
  writing_ = false;
  if (ec) {
    Fail(ec);
  } else {
    size_t sent = 0;
    for (size_t i = 0; i < in_flight_; ++i) {
      sent += queue_[i].size;
      pool_->Release(std::move(queue_[i].block));
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(in_flight_));
    in_flight_ = 0;
    unsent_ -= sent;
    total_unsent.fetch_sub(sent, std::memory_order_relaxed);
    if (queue_.empty()) {
      std::vector<Chunk>().swap(queue_);  // an idle connection holds nothing
      EndStreaming();
    }
    StartWrite();
  }
  if (on_progress_ != nullptr) on_progress_(on_progress_arg_);
}

void SocketWriter::Fail(const asio::error_code& ec) {
  if (failure_.ok()) failure_ = stream::Status::Error(ec.message());
  DropUnsent();
}

void SocketWriter::AddUnsent(size_t n) {
  unsent_ += n;
  total_unsent.fetch_add(n, std::memory_order_relaxed);
  RaiseTo(peak_unsent, unsent_);
  NoteBuffered();
}

void SocketWriter::NoteBuffered() { RaiseTo(peak_buffered, unsent_ - pending_); }

void SocketWriter::EndStreaming() {
  if (!streaming_) return;
  streaming_ = false;
  // The last large reply of a burst is out: the blocks it passed through were freed, spread
  // over the allocator's arenas, and would stay resident without this.
  if (streaming_writers.fetch_sub(1, std::memory_order_acq_rel) == 1) ::malloc_trim(0);
}

void SocketWriter::DropUnsent() {
  for (Chunk& c : queue_) pool_->Release(std::move(c.block));
  pending_ = 0;
  std::vector<Chunk>().swap(queue_);
  in_flight_ = 0;
  pool_->Release(std::move(current_));
  current_size_ = 0;
  total_unsent.fetch_sub(unsent_, std::memory_order_relaxed);
  unsent_ = 0;
  EndStreaming();
}

size_t SocketWriter::TotalUnsentBytes() { return total_unsent.load(); }
size_t SocketWriter::PeakUnsentBytes() { return peak_unsent.load(); }
size_t SocketWriter::PeakBufferedBytes() { return peak_buffered.load(); }
void SocketWriter::ResetPeakUnsentBytes() {
  peak_unsent.store(0);
  peak_buffered.store(0);
}

}  // namespace rpc
