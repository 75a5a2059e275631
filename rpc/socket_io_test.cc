#include "rpc/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

namespace rpc {
namespace {

// A connected pair of loopback sockets on one single-threaded io_context.
struct SocketPair {
  asio::io_context io{1};
  asio::ip::tcp::socket ours{io};
  asio::ip::tcp::socket peer{io};

  SocketPair() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(SocketWriterTest, BytesLeaveInOrderAndNothingIsHeldAfterwards) {
  SocketPair p;
  stream::BufferPool pool;
  SocketWriter writer(&p.ours, p.io.get_executor(), &pool);
  std::vector<uint8_t> want;
  const size_t kSizes[] = {1, 100, 4095, 4096, 4097, 20000, 3};
  uint8_t seed = 0;
  for (size_t n : kSizes) {
    std::vector<uint8_t> part = Pattern(n, seed++);
    ASSERT_TRUE(writer.Write(part).ok());
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(writer.unsent(), want.size());
  ASSERT_TRUE(writer.Flush().ok());
  while (!writer.idle()) p.io.run_one();
  EXPECT_EQ(writer.unsent(), 0u);
  EXPECT_FALSE(writer.failed());

  std::vector<uint8_t> got(want.size());
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got, want);
}

TEST(SocketWriterTest, KeepsItsFirstFailure) {
  SocketPair p;
  stream::BufferPool pool;
  SocketWriter writer(&p.ours, p.io.get_executor(), &pool);
  int progress = 0;
  writer.OnProgress([&] { ++progress; });
  // The peer goes away with a reset, so that writes to it fail.
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();

  std::vector<uint8_t> chunk = Pattern(65536, 1);
  for (int i = 0; i < 10000 && !writer.failed(); ++i) {
    if (!writer.Write(chunk).ok()) break;
    if (!writer.Flush().ok()) break;
    while (writer.writing()) p.io.run_one();
  }
  ASSERT_TRUE(writer.failed());
  EXPECT_GT(progress, 0);
  stream::Status first = writer.failure();
  EXPECT_FALSE(first.text().empty());
  EXPECT_EQ(writer.unsent(), 0u);  // what could not be sent is dropped
  EXPECT_EQ(writer.Write(chunk), first);
  EXPECT_EQ(writer.Flush(), first);
  EXPECT_EQ(writer.unsent(), 0u);
}

TEST(SocketSourceTest, ReadsBytesThenEOF) {
  SocketPair p;
  SocketSource source(&p.ours);
  asio::write(p.peer, asio::buffer(std::string("abc")));
  p.peer.shutdown(asio::socket_base::shutdown_send);

  std::string got;
  stream::Status end;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        uint8_t buf[2];
        for (;;) {
          co_await source.WaitReadable();
          stream::ReadResult r = co_await source.ReadSome(buf);
          if (!r.status.ok()) {
            end = r.status;
            co_return;
          }
          got.append(reinterpret_cast<char*>(buf), r.n);
        }
      },
      asio::detached);
  p.io.run();
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(end.text(), "EOF");
}

}  // namespace
}  // namespace rpc
