// Feeds arbitrary bytes as a client's stream to a decoder that reads it as the server does:
// a Request header, then by its method a text or a Message argument, or the argument skipped
// for a method it does not know; it stops at the first header that cannot be read.
//
// The first input byte sets how the stream arrives: its low four bits the size of each read
// (0: as much as fits), bit 4 a suspension before every read, bit 5 a shared buffer pool.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "chat/base/buffer_pool.h"
#include "chat/stream/decoder.h"
#include "chat/stream/testing/memory_source.h"
#include "chat/stream/testing/records.h"

namespace {

using stream::testing::Message;
using stream::testing::Request;

asio::awaitable<void> Serve(stream::StreamDecoder& dec) {
  for (;;) {
    Request req;
    if (!(co_await dec.ReadValue(&req)).ok()) co_return;
    const std::string& m = req.ServiceMethod;
    if (m == "ChatServer.SendMessage") {
      Message msg;
      (void)co_await dec.ReadValue(&msg);
    } else if (m == "ChatServer.Join" || m == "ChatServer.GetMessages" || m == "ChatServer.Leave" ||
               m == "ChatServer.GetHistory") {
      std::string id;
      (void)co_await dec.ReadValue(&id);
    } else {
      (void)co_await dec.SkipValue();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t chunk =
      (control & 0x0F) != 0 ? (control & 0x0F) : std::numeric_limits<size_t>::max();
  static base::BufferPool pool(4);
  stream::testing::MemorySource source(std::vector<uint8_t>(data + 1, data + size), chunk,
                                       (control & 0x10) != 0);
  stream::StreamDecoder dec(&source, (control & 0x20) != 0 ? &pool : nullptr);
  asio::io_context io;
  asio::co_spawn(io, Serve(dec), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // an escaped exception is a finding
  });
  io.run();
  return 0;
}
