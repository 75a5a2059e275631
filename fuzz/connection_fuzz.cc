// Feeds arbitrary bytes as a client's whole connection to a real ConnectionServer with the chat
// room behind it, over a local stream socket pair in this process. The server must not crash,
// hang or leak, and the heap it holds at any moment must stay within a fixed allowance plus a
// bounded multiple of the input (what the room can legitimately store from it).
//
// The first input byte says how the client behaves: its low four bits the size of each write
// (0: all at once), bit 4 sizes that vary around it, bit 5 an abrupt close at the end instead of
// a shut-down of the sending side, bit 6 a client that never reads its responses. Each write is
// left to be consumed before the next one, so the server sees the stream in reads of those sizes.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "chat/base/buffer_pool.h"
#include "chat/rpc/connection_server.h"
#include "chat/rpc/log.h"
#include "chat/rpc/service_registry.h"
#include "chat/rpc/testing/loop_harness.h"
#include "chat/server/chat_room.h"

namespace {

// Output the server may hold for a client that does not read; small, so the bound is tight.
constexpr size_t kMaxUnsent = 64 << 10;
// Heap the server may hold beyond the input's share: buffers, tasks, the room's tables, the
// output bound and one response, with room to spare (4 MiB); and the first piece of a message
// body, which the decoder takes as soon as a length is announced (10 MiB, left untouched until
// bytes arrive).
constexpr size_t kFixedAllowance = (size_t{4} << 20) + (size_t{10} << 20);
// Heap per input byte: a stored message is copied into the history and into up to 100-message
// inboxes of every member, each copy a record with two texts.
constexpr size_t kPerInputByte = 1024;
// Polls without any progress before the connection counts as hung.
constexpr int kMaxIdlePolls = 200000;

// Live heap bytes of this thread's work, followed through the allocator's hooks.
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void OnMalloc(const volatile void* p, size_t size) {
  int64_t now = live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                static_cast<int64_t>(size);
  int64_t old = peak.load(std::memory_order_relaxed);
  while (now > old && !peak.compare_exchange_weak(old, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* p) {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<void*>(p))),
                 std::memory_order_relaxed);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "connection_fuzz: %s\n", what);
  std::abort();
}

struct Client {
  rpc::testing::LoopHarness* harness;  // whose connection this is: it closes the client's end
  int fd;
  const uint8_t* data;
  size_t size;
  uint8_t control;
};

// Writes the input in pieces, each left to be read by the server before the next (bounded), and
// reads and drops the responses unless told not to; then ends its side as told and, when it
// reads, waits for the server to close.
asio::awaitable<void> RunClient(Client c, int server_fd) {
  auto executor = co_await asio::this_coro::executor;
  auto yield = [&]() { return asio::post(executor, asio::use_awaitable); };
  const bool reads = (c.control & 0x40) == 0;
  const size_t base = c.control & 0x0F;
  uint32_t rng = 0x9E3779B9u ^ c.control;
  uint8_t sink[4096];
  int idle = 0;
  auto drain = [&]() {
    bool progress = false;
    while (reads) {
      ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      progress = true;
    }
    return progress;
  };
  size_t pos = 0;
  while (pos < c.size) {
    size_t piece = c.size - pos;
    if (base != 0) {
      size_t want = base;
      if ((c.control & 0x10) != 0) {
        rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
        want = 1 + rng % (2 * base);
      }
      piece = std::min(piece, want);
    }
    ssize_t n = ::send(c.fd, c.data + pos, piece, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server closed
    if (n > 0) pos += static_cast<size_t>(n);
    // Let the server take what was sent before the next piece, while it still reads.
    for (int i = 0; i < 64; ++i) {
      int unread = 0;
      if (::ioctl(server_fd, FIONREAD, &unread) != 0 || unread == 0) break;
      drain();
      co_await yield();
    }
    if (drain() || n > 0) {
      idle = 0;
    } else if (++idle > 4096) {
      break;  // a server that has stopped reading a client that does not read: give up
    }
    co_await yield();
  }
  if ((c.control & 0x20) != 0 || !reads) {
    c.harness->Close(c.fd);
    co_return;
  }
  ::shutdown(c.fd, SHUT_WR);
  for (idle = 0;;) {
    ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
    if (n == 0) break;  // the server closed the connection
    if (n > 0) {
      idle = 0;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    } else if (++idle > kMaxIdlePolls) {
      Fail("the server never closed a connection whose client had finished");
    }
    co_await yield();
  }
  c.harness->Close(c.fd);
}

int NullFd() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static rpc::Log log(NullFd());
  const int64_t base = live.load();
  peak.store(base);
  {
    chat::ChatServer room(log);
    rpc::ServiceRegistry registry;
    (void)registry.AddService(&room);
    base::BufferPool pool(4);
    rpc::ConnectionOptions options;
    options.max_unsent_bytes = kMaxUnsent;
    options.pool = &pool;
    options.log = &log;
    rpc::testing::LoopHarness harness(registry, options);
    int server_fd = -1;
    const int client_fd = harness.Connect(&server_fd);
    // The client runs on an io_context of its own, a step at a time between the loop's rounds:
    // it yields often, and the server moves only when the loop runs.
    asio::io_context client_io(1);
    bool client_done = false;
    asio::co_spawn(client_io,
                   RunClient({&harness, client_fd, data + 1, size - 1, data[0]}, server_fd),
                   [&](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);  // an escaped exception is a finding
                     client_done = true;
                   });
    for (int rounds = 0; !client_done || harness.open() > 0; ++rounds) {
      if (rounds > 4 * kMaxIdlePolls) Fail("the connection never ended");
      client_io.poll_one();
      harness.RunOnce();
    }
  }
  const int64_t held = peak.load() - base;
  if (held > static_cast<int64_t>(kFixedAllowance + kPerInputByte * size)) {
    std::fprintf(stderr, "connection_fuzz: held %lld heap bytes for a %zu-byte input\n",
                 static_cast<long long>(held), size);
    std::abort();
  }
  return 0;
}
