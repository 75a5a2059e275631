#include "rpc/socket_io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>

namespace rpc {
namespace {

// Buffers handed to one gather write; more wait for the next.
constexpr size_t kMaxGather = 64;

std::atomic<size_t> total_unsent{0};
std::atomic<size_t> peak_unsent{0};

}  // namespace

asio::awaitable<void> SocketSource::WaitReadable() {
  asio::error_code ec;
  co_await socket_->async_wait(asio::ip::tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<stream::ReadResult> SocketSource::ReadSome(std::span<uint8_t> buf) {
  asio::error_code ec;
  const size_t n = co_await socket_->async_read_some(
      asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (n > 0) co_return stream::ReadResult{n, stream::Status()};
  if (!ec || ec == asio::error::eof) co_return stream::ReadResult{0, stream::Status::Error("EOF")};
  co_return stream::ReadResult{0, stream::Status::Error(ec.message())};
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
      StartWrite(/*try_now=*/false);
    }
  }
  return failure_;
}

stream::Status SocketWriter::Flush() {
  if (failed()) return failure_;
  if (current_size_ > 0) {
    Queue();
  } else if (current_) {
    pool_->Release(std::move(current_));
  }
  StartWrite(/*try_now=*/true);
  return failure_;
}

void SocketWriter::Queue() {
  queue_.push_back(Chunk{std::move(current_), current_size_});
  current_size_ = 0;
}

void SocketWriter::StartWrite(bool try_now) {
  if (writing_ || queue_.empty() || failed()) return;
  if (try_now) {
    // At a flush most output fits in what the socket takes at once: no operation, no handler,
    // one system call. The socket is non-blocking for this (the asynchronous operations do not
    // mind).
    iovec iov[kMaxGather];
    const size_t count = std::min(queue_.size(), kMaxGather);
    for (size_t i = 0; i < count; ++i) {
      const Chunk& c = queue_[i];
      iov[i].iov_base = c.block->bytes + c.sent;
      iov[i].iov_len = c.size - c.sent;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (!socket_->non_blocking()) {
      asio::error_code ignored;
      socket_->non_blocking(true, ignored);
    }
    const ssize_t n = ::sendmsg(socket_->native_handle(), &msg, MSG_NOSIGNAL);
    // A failure shows through the asynchronous write below, which meets it again and reports
    // it like any other.
    Sent(n > 0 ? static_cast<size_t>(n) : 0);
    if (queue_.empty()) return;
  }
  writing_ = true;
  std::vector<asio::const_buffer> rest;
  const size_t left = std::min(queue_.size(), kMaxGather);
  rest.reserve(left);
  for (size_t i = 0; i < left; ++i) {
    const Chunk& c = queue_[i];
    rest.emplace_back(c.block->bytes + c.sent, c.size - c.sent);
  }
  asio::async_write(*socket_, rest,
                    asio::bind_executor(*strand_, [this, keep = owner_.lock()](
                                                      const asio::error_code& ec, size_t n) {
                      WriteDone(ec, n);
                    }));
}

void SocketWriter::Sent(size_t n) {
  unsent_ -= n;
  total_unsent.fetch_sub(n, std::memory_order_relaxed);
  size_t done = 0;
  while (done < queue_.size() && n >= queue_[done].size - queue_[done].sent) {
    n -= queue_[done].size - queue_[done].sent;
    pool_->Release(std::move(queue_[done].block));
    ++done;
  }
  if (done < queue_.size()) queue_[done].sent += n;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(done));
  if (queue_.empty()) std::vector<Chunk>().swap(queue_);  // an idle connection holds nothing
}

void SocketWriter::WriteDone(const asio::error_code& ec, size_t n) {
  writing_ = false;
  if (ec) {
    Fail(ec);
  } else {
    Sent(n);
    StartWrite(/*try_now=*/false);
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
  size_t peak = peak_unsent.load(std::memory_order_relaxed);
  while (unsent_ > peak && !peak_unsent.compare_exchange_weak(peak, unsent_)) {
  }
}

void SocketWriter::DropUnsent() {
  for (Chunk& c : queue_) pool_->Release(std::move(c.block));
  std::vector<Chunk>().swap(queue_);
  pool_->Release(std::move(current_));
  current_size_ = 0;
  total_unsent.fetch_sub(unsent_, std::memory_order_relaxed);
  unsent_ = 0;
}

size_t SocketWriter::TotalUnsentBytes() { return total_unsent.load(); }
size_t SocketWriter::PeakUnsentBytes() { return peak_unsent.load(); }
void SocketWriter::ResetPeakUnsentBytes() { peak_unsent.store(0); }

}  // namespace rpc
