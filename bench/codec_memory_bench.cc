// codec-memory: the heap that one connection's stream codec keeps while the connection is idle.
//
//   codec-memory [--pairs N]
//
// Builds N decoder and encoder pairs (default 10,000) the way a server connection uses them:
// the decoder is fed, through Space/Add, the exact bytes of a client's first GetMessages call
// (the descriptors of its Request, Message and timestamp types, the header, the argument) and
// reads the header and the argument; the encoder writes the Response header and an empty
// message list; then both release their buffers as an idle connection does. The Request and
// Response records of the connection are kept with each pair. Reports the heap bytes (as the
// allocator counts them, its overhead included) and the blocks that each pair still holds.
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "chat/base/buffer_pool.h"
#include "chat/bench/bench_io.h"
#include "chat/bench/bench_protocol.h"
#include "chat/rpc/header.h"
#include "chat/server/history.h"
#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"

// Live heap blocks, counted through the global allocation functions.
namespace {
std::atomic<long> live_blocks{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

// One connection's codec state and header records.
struct Pair {
  explicit Pair(base::BufferPool* pool) : decoder(&source, pool), encoder(&sink) {}
  chat_bench::NoSource source;  // the call's bytes reach the decoder's buffer through Space/Add
  chat_bench::Sink sink;
  stream::StreamDecoder decoder;
  stream::StreamEncoder encoder;
  rpc::Request request;
  rpc::Response response;
};

// Reads the call: the header (descriptors first, which the buffer alone does not serve), then
// the argument.
asio::awaitable<void> ReadCall(Pair& p, const std::string& bytes, bool* ok) {
  std::span<uint8_t> space = p.decoder.Space();
  if (space.size() < bytes.size()) co_return;
  std::memcpy(space.data(), bytes.data(), bytes.size());
  p.decoder.Add(bytes.size());

  base::Status s;
  if (p.decoder.ReadValueNow(&p.request, &s) != stream::StreamDecoder::Now::kDone) {
    s = co_await p.decoder.ReadValue(&p.request);
  }
  if (!s.ok() || p.request.ServiceMethod != "ChatServer.GetMessages") co_return;
  std::string arg;
  if (p.decoder.ReadValueNow(&arg, &s) != stream::StreamDecoder::Now::kDone || !s.ok() ||
      arg != "ann" || p.decoder.buffered() != 0) {
    co_return;
  }
  *ok = true;
}

bool Read(Pair& p, const std::string& bytes) {
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(io, ReadCall(p, bytes, &ok), asio::detached);
  io.run();
  return ok;
}

// Answers with the header and an empty message list, as to a member with nothing new.
bool Write(Pair& p) {
  p.response.ServiceMethod.assign(p.request.ServiceMethod);
  p.response.Seq = p.request.Seq;
  p.response.Error.clear();
  chat::MessageList reply;
  return p.encoder.WriteValue(p.response).ok() && p.encoder.WriteValue(reply).ok();
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  int pairs = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
      pairs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: codec-memory [--pairs N]\n");
      return 2;
    }
  }
  if (pairs <= 0) pairs = 1;

  const std::string bytes = chat_bench::Prologue() + chat_bench::Poll("ann");
  base::BufferPool pool;

  // The first pair also sets up what the process keeps once for every connection (type
  // numbering, plans, the reader of descriptors, the pool's block).
  Pair first(&pool);
  if (!Read(first, bytes) || !Write(first)) {
    std::fprintf(stderr, "codec-memory: the first call failed\n");
    return 1;
  }
  first.encoder.ReleaseBuffer();

  std::vector<std::unique_ptr<Pair>> kept(static_cast<size_t>(pairs));
  struct Mark {
    const char* what;
    size_t heap;
    long blocks;
  };
  std::vector<Mark> marks;
  auto mark = [&](const char* what) { marks.push_back({what, HeapInUse(), live_blocks.load()}); };
  // Each step for every pair in turn, so that the growth of each step shows.
  mark("start");
  for (auto& p : kept) p = std::make_unique<Pair>(&pool);
  mark("constructed");
  for (auto& p : kept) {
    if (!Read(*p, bytes)) {
      std::fprintf(stderr, "codec-memory: reading the call failed\n");
      return 1;
    }
  }
  mark("call read");
  for (auto& p : kept) {
    if (!Write(*p)) {
      std::fprintf(stderr, "codec-memory: writing the answer failed\n");
      return 1;
    }
  }
  mark("answer written");
  for (auto& p : kept) p->encoder.ReleaseBuffer();
  mark("buffers released (idle)");

  std::printf("pairs: %d; call %zu bytes, answer %zu bytes\n", pairs, bytes.size(),
              first.sink.written);
  std::printf("%-26s %12s %8s\n", "heap per pair after", "bytes", "blocks");
  for (const Mark& m : marks) {
    if (&m == &marks.front()) continue;
    std::printf("%-26s %12.0f %8.1f\n", m.what,
                static_cast<double>(m.heap - marks.front().heap) / pairs,
                static_cast<double>(m.blocks - marks.front().blocks) / pairs);
  }
  std::printf("(the Pair record itself, sink and source included: %zu bytes)\n", sizeof(Pair));
  return 0;
}
