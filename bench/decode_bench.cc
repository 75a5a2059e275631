// Decoding a typical request on a connection whose descriptors have already arrived: a Request
// header, then a SendMessage argument (a Message with its timestamp). One iteration is one
// request; the time per iteration is the time per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <string>
#include <vector>

#include "chat/base/buffer_pool.h"
#include "chat/stream/decoder.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/testing/wire_builder.h"

namespace {

using stream::testing::Cat;
using stream::testing::Message;
using stream::testing::Msg;
using stream::testing::OpaqueDesc;
using stream::testing::Request;
using stream::testing::StructDesc;
using stream::testing::Wire;

// Gives `head` once, then `loop` over and over, as much as each read asks for.
class Repeating : public stream::ByteSource {
 public:
  Repeating(std::vector<uint8_t> head, std::vector<uint8_t> loop)
      : head_(std::move(head)), loop_(std::move(loop)) {}

  asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      const std::vector<uint8_t>& from = in_head_ ? head_ : loop_;
      const size_t k = std::min(buf.size() - n, from.size() - pos_);
      std::copy_n(from.begin() + static_cast<ptrdiff_t>(pos_), k, buf.begin() + n);
      n += k;
      pos_ += k;
      if (pos_ == from.size()) {
        in_head_ = false;
        pos_ = 0;
      }
    }
    co_return stream::ReadResult{n, base::Status()};
  }

 private:
  std::vector<uint8_t> head_;
  std::vector<uint8_t> loop_;
  bool in_head_ = true;
  size_t pos_ = 0;
};

std::vector<uint8_t> RequestBytes(uint64_t seq) {
  return Cat({Msg(Wire().Int(64).Uint(1).Str("ChatServer.SendMessage").Uint(1).Uint(seq).Uint(0)),
              Msg(Wire()
                      .Int(65)
                      .Uint(1)
                      .Str("ann")
                      .Uint(1)
                      .Str("hello, this is a typical chat line")
                      .Uint(1)
                      .Uint(15)
                      .Hex("01 00 00 00 0E DF 7C 43 80 1D CD 65 00 00 3C")
                      .Uint(0))});
}

asio::awaitable<void> DecodeLoop(benchmark::State& state, stream::StreamDecoder& dec) {
  Request req;
  Message msg;
  // The first request brings the descriptors.
  if (!(co_await dec.ReadValue(&req)).ok() || !(co_await dec.ReadValue(&msg)).ok()) {
    state.SkipWithError("first request failed");
    co_return;
  }
  for (auto _ : state) {
    base::Status h = co_await dec.ReadValue(&req);
    base::Status a = co_await dec.ReadValue(&msg);
    if (!h.ok() || !a.ok()) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(msg);
  }
}

void DecodeRequest(benchmark::State& state, bool pooled) {
  const std::vector<uint8_t> head =
      Cat({Msg(StructDesc(64, "Request", {{"ServiceMethod", 6}, {"Seq", 3}})),
           Msg(StructDesc(65, "Message", {{"UserID", 6}, {"Content", 6}, {"Timestamp", 66}})),
           Msg(OpaqueDesc(66, "Time")), RequestBytes(1)});
  // Several requests per turn, so that messages straddle the read buffer's edges as they do
  // on a connection.
  std::vector<uint8_t> loop;
  for (uint64_t seq = 2; seq < 9; ++seq) loop = Cat({loop, RequestBytes(seq)});
  Repeating source(head, loop);
  base::BufferPool pool;
  stream::StreamDecoder dec(&source, pooled ? &pool : nullptr);
  asio::io_context io;
  asio::co_spawn(io, DecodeLoop(state, dec), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(loop.size()) / 7);
}

void BM_DecodeRequest(benchmark::State& state) { DecodeRequest(state, false); }
void BM_DecodeRequestPooledBuffer(benchmark::State& state) { DecodeRequest(state, true); }

BENCHMARK(BM_DecodeRequest);
BENCHMARK(BM_DecodeRequestPooledBuffer);

}  // namespace

BENCHMARK_MAIN();
