// Test helpers: an in-memory ByteSource that hands out its bytes in chunks of a chosen size, and
// a runner that drives a coroutine to completion on an io_context of its own.
//
// Example:
//   MemorySource src(bytes, /*chunk=*/1, /*yield=*/true);   // one byte per read, each suspends
//   StreamDecoder dec(&src);
//   std::string s;
//   Status st = RunAwaitable(dec.ReadValue(&s));
#ifndef STREAM_TESTING_MEMORY_SOURCE_H_
#define STREAM_TESTING_MEMORY_SOURCE_H_

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "chat/stream/byte_source.h"

namespace stream::testing {

class MemorySource : public ByteSource {
 public:
  // Each read gives at most `chunk` bytes; with `yield` every read first suspends, so that the
  // reader really waits for each chunk.
  explicit MemorySource(std::vector<uint8_t> bytes,
                        size_t chunk = std::numeric_limits<size_t>::max(), bool yield = false)
      : bytes_(std::move(bytes)), chunk_(chunk), yield_(yield) {}

  asio::awaitable<void> WaitReadable() override {
    ++waits_;
    co_return;
  }

  asio::awaitable<ReadResult> ReadSome(std::span<uint8_t> buf) override {
    if (yield_) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++reads_;
    if (pos_ == bytes_.size()) co_return ReadResult{0, end_};
    const size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    max_request_ = std::max(max_request_, buf.size());
    co_return ReadResult{n, base::Status()};
  }

  // What a read gives once every byte is out: EOF unless set otherwise.
  void set_end(base::Status s) { end_ = std::move(s); }
  void Append(const std::vector<uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  size_t consumed() const { return pos_; }
  size_t reads() const { return reads_; }
  size_t waits() const { return waits_; }
  size_t max_request() const { return max_request_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  bool yield_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  size_t waits_ = 0;
  size_t max_request_ = 0;
  base::Status end_ = base::EofStatus();
};

// Runs `a` on a fresh io_context until it completes and gives its result.
template <class T>
T RunAwaitable(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  io.run();
  return std::move(*result);
}

}  // namespace stream::testing

#endif  // STREAM_TESTING_MEMORY_SOURCE_H_
