// The two ends of a codec without a socket, for the benchmarks that drive the decoder and the
// encoder in process: NoSource, a byte source whose every byte is handed to the decoder's buffer
// beforehand (Space/Add), and Sink, a destination that keeps nothing, as a drained socket does.
#ifndef BENCH_BENCH_IO_H_
#define BENCH_BENCH_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "chat/base/status.h"
#include "chat/stream/byte_source.h"
#include "chat/stream/encoder.h"

namespace chat_bench {

class NoSource final : public stream::ByteSource {
 public:
  asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t>) override {
    co_return stream::ReadResult{0, base::EofStatus()};  // every byte comes through Space/Add
  }
};

class Sink final : public stream::Destination {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    written += bytes.size();
    return base::Status();
  }
  size_t written = 0;
};

}  // namespace chat_bench

#endif  // BENCH_BENCH_IO_H_
