#include "chat/rpc/socket_io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "chat/rpc/memory_trim.h"
#include "chat/rpc/send_batch.h"

namespace rpc {
namespace {

// Buffers handed to one gather write; more wait for the next.
constexpr size_t kMaxGather = 64;

// Writers of this thread with a streamed tail not yet sent: a loop's streaming writers share
// its rounds (see kStreamBytesPerRound). A writer whose calls move between threads (an asio
// strand over several) leaves the counts a little off, which only changes slice sizes.
thread_local ptrdiff_t streaming_here = 0;

// The bytes of a streamed reply that a writer of this thread writes in one turn.
size_t StreamSlice() {
  const size_t n = streaming_here > 1 ? static_cast<size_t>(streaming_here) : 1;
  return std::max(kMinStreamSlice, kStreamBytesPerRound / n);
}

std::atomic<int> streaming_writers{0};  // writers with a streamed tail not yet sent

}  // namespace

asio::awaitable<void> SocketSource::WaitReadable() {
  asio::error_code ec;
  co_await socket_->async_wait(asio::ip::tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<stream::ReadResult> SocketSource::ReadSome(std::span<uint8_t> buf) {
  asio::error_code ec;
  const size_t n = co_await socket_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (n > 0) co_return stream::ReadResult{n, base::Status()};
  if (!ec || ec == asio::error::eof) co_return stream::ReadResult{0, base::EofStatus()};
  co_return stream::ReadResult{0, base::Status::ConnectionError(ec.message())};
}

void AsioWritePort::AwaitWritable(SocketWriter* writer) {
  socket_->async_wait(
      asio::ip::tcp::socket::wait_write,
      asio::bind_executor(*strand_, [writer, keep = owner_.lock()](const asio::error_code&) {
        // A failed wait shows in the write that follows.
        writer->OnWritable();
      }));
}

SocketWriter::SocketWriter(WritePort* port, base::BufferPool* pool) : port_(port), pool_(pool) {}

SocketWriter::~SocketWriter() { DropUnsent(); }

base::Status SocketWriter::Write(std::span<const uint8_t> bytes) {
  if (failed()) return failure_;
  while (!bytes.empty()) {
    if (!current_) {
      current_ = pool_->Acquire();
      current_size_ = 0;
    }
    size_t n = std::min(base::kBufferSize - current_size_, bytes.size());
    std::memcpy(current_->bytes + current_size_, bytes.data(), n);
    current_size_ += n;
    bytes = bytes.subspan(n);
    unsent_ += n;
    if (current_size_ == base::kBufferSize) {
      Queue();
      // A long message goes out a gather write's worth at a time, not held whole.
      if (queue_.size() >= kMaxGather) StartWrite();
    }
  }
  return failure_;
}

base::Status SocketWriter::Flush() {
  if (failed()) return failure_;
  if (current_size_ > 0 && queue_.empty() && !writing_ && !handed_) {
    // Mostly a batch of answers is this one block. A sender of the port sends it with the other
    // connections' batches of the round; without one, it leaves at once, and the socket mostly
    // takes it whole, without it joining the queue.
    if (port_->SendLater(current_->bytes, current_size_, this)) {
      handed_block_ = std::move(current_);
      handed_size_ = current_size_;
      current_size_ = 0;
      handed_ = true;
      return failure_;
    }
    const iovec iov{current_->bytes, current_size_};
    const ssize_t n = SendAnswerNow(port_->fd(), &iov, 1);
    if (n == static_cast<ssize_t>(current_size_)) {
      Taken(current_size_);
      current_size_ = 0;
      pool_->Release(std::move(current_));
      return failure_;
    }
    // Otherwise the queue takes it up; a failure is met again by the write below.
    Queue();
    if (n > 0) Sent(static_cast<size_t>(n));
  } else if (current_size_ > 0) {
    Queue();
  } else if (current_) {
    pool_->Release(std::move(current_));
  }
  StartWrite();
  return failure_;
}

base::Status SocketWriter::WriteStreamed(std::span<const uint8_t> head,
                                         std::unique_ptr<stream::EncodedElements> tail) {
  if (failed()) return failure_;
  (void)Write(head);
  if (current_size_ > 0) Queue();
  const size_t size = static_cast<size_t>(tail->size());
  if (size > 0) {
    queue_.push_back(Chunk{nullptr, size, 0, std::move(tail)});
    Hold(kTailCost);
    pending_ += size;
    unsent_ += size;
    if (!streaming_) {
      streaming_ = true;
      streaming_writers.fetch_add(1, std::memory_order_relaxed);
      ++streaming_here;
    }
  }
  return base::Status();
}

void SocketWriter::Queue() {
  queue_.push_back(Chunk{std::move(current_), current_size_, 0, nullptr});
  current_size_ = 0;
  Hold(base::kBufferSize);
}

size_t SocketWriter::ReadyChunks(size_t reach) {
  // A streamed tail within reach is read now, as far as this write can take and `reach` asks;
  // what is behind it waits until it has been read whole.
  size_t ready = 0;
  size_t bytes = 0;
  while (ready < queue_.size() && ready < kMaxGather && bytes < reach) {
    if (queue_[ready].tail) {
      // A tail for the port's bulk sender waits until the bytes in front of it have left.
      if (ready > 0 && Bulky(queue_[ready])) break;
      ReadTail(ready, reach - bytes);
      if (ready < queue_.size() && queue_[ready].tail) break;
      continue;
    }
    bytes += queue_[ready].size - queue_[ready].sent;
    ++ready;
  }
  return ready;
}

void SocketWriter::ReadTail(size_t at, size_t reach) {
  Chunk& tail = queue_[at];
  std::vector<Chunk> blocks;
  size_t read = 0;
  while (tail.size > 0 && at + blocks.size() < kMaxGather && read < reach) {
    std::unique_ptr<base::BufferPool::Block> block = pool_->Acquire();
    const size_t want = std::min(tail.size, base::kBufferSize);
    size_t n = tail.tail->Read({block->bytes, want});
    if (n < want) {
      // A tail shorter than it promised: the rest is zeros, so that the stream's framing holds.
      std::memset(block->bytes + n, 0, want - n);
      n = want;
    }
    tail.size -= n;
    pending_ -= n;
    read += n;
    blocks.push_back(Chunk{std::move(block), n, 0, nullptr});
  }
  Hold(blocks.size() * base::kBufferSize);
  const bool done = tail.size == 0;
  if (done) {
    queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(at));
    Unhold(kTailCost);
  }
  queue_.insert(queue_.begin() + static_cast<ptrdiff_t>(at),
                std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
  peak_buffered_ = std::max(peak_buffered_, unsent_ - pending_);
}

void SocketWriter::StartWrite() {
  // A streamed reply leaves a slice per turn, and then the writer waits for the port as if the
  // socket were full: the loop serves its other connections between two slices instead of
  // after the whole reply. Other output leaves as far as the socket takes it.
  size_t budget = streaming_ ? StreamSlice() : std::numeric_limits<size_t>::max();
  while (!writing_ && !handed_ && !bulk_ && !queue_.empty() && !failed()) {
    if (Bulky(queue_.front()) && port_->SendBulk(&queue_.front().tail, this)) {
      bulk_ = true;  // OnBulkSent goes on
      return;
    }
    // Most output fits in what the socket takes at once: one system call, no waiting.
    iovec iov[kMaxGather];
    const size_t count = ReadyChunks(budget);
    if (count == 0) return;
    size_t offered = 0;
    for (size_t i = 0; i < count; ++i) {
      const Chunk& c = queue_[i];
      iov[i].iov_base = c.block->bytes + c.sent;
      iov[i].iov_len = c.size - c.sent;
      offered += iov[i].iov_len;
    }
    const ssize_t n = SendAnswerNow(port_->fd(), iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail(errno);
        return;
      }
    } else {
      Sent(static_cast<size_t>(n));
      budget -= std::min(budget, static_cast<size_t>(n));
      // The socket may take the rest too; a streamed reply's turn may be over.
      if (static_cast<size_t>(n) == offered && budget > 0) continue;
    }
    // The socket is full, or the turn is over: the rest waits until the port says so.
    if (queue_.empty()) return;
    writing_ = true;
    port_->AwaitWritable(this);
  }
}

void SocketWriter::OnSent(int result) {
  handed_ = false;
  Chunk handed{std::move(handed_block_), handed_size_, 0, nullptr};
  if (result < 0) {
    pool_->Release(std::move(handed.block));
    Fail(-result);
  } else {
    const size_t n = static_cast<size_t>(result);
    Taken(n);
    if (n < handed.size) {
      handed.sent = n;
      queue_.insert(queue_.begin(), std::move(handed));  // the rest leaves first
      Hold(base::kBufferSize);
    } else {
      pool_->Release(std::move(handed.block));
    }
    StartWrite();  // the rest, and what was written meanwhile
  }
  port_->OnProgress();
}

void SocketWriter::OnBulkSent(size_t sent, int error) {
  bulk_ = false;
  Taken(sent);
  if (error != 0) {
    Fail(error);
  } else {
    // The tail, at the front of the queue, has left whole.
    pending_ -= queue_.front().size;
    queue_.front().size = 0;
    Sent(0);
    StartWrite();  // what was written meanwhile
  }
  port_->OnProgress();
}

void SocketWriter::OnWritable() {
  writing_ = false;
  StartWrite();
  port_->OnProgress();
}

void SocketWriter::Sent(size_t n) {
  Taken(n);
  size_t done = 0;
  size_t freed = 0;
  while (done < queue_.size() && n >= queue_[done].size - queue_[done].sent) {
    n -= queue_[done].size - queue_[done].sent;
    freed += Cost(queue_[done]);
    pool_->Release(std::move(queue_[done].block));
    ++done;
  }
  if (freed > 0) Unhold(freed);
  if (done < queue_.size()) queue_[done].sent += n;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(done));
  if (queue_.empty()) {
    std::vector<Chunk>().swap(queue_);  // an idle connection holds nothing
    EndStreaming();
  }
}

void SocketWriter::Fail(int error) {
  if (failure_.ok()) {
    failure_ =
        base::Status::ConnectionError(std::error_code(error, std::system_category()).message());
  }
  DropUnsent();
}

void SocketWriter::EndStreaming() {
  if (!streaming_) return;
  streaming_ = false;
  --streaming_here;
  // The last large reply of a burst is out: the blocks it passed through were freed, spread
  // over the allocator's arenas, and would stay resident without a trim. The trim walks every
  // arena, so it runs on the trimmer's thread, not on this one (an event loop's).
  if (streaming_writers.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseFreedMemorySoon();
}

void SocketWriter::DropUnsent() {
  Unhold(queued_);
  for (Chunk& c : queue_) pool_->Release(std::move(c.block));
  std::vector<Chunk>().swap(queue_);
  pool_->Release(std::move(current_));
  current_size_ = 0;
  unsent_ = 0;
  pending_ = 0;
  EndStreaming();
}

}  // namespace rpc
