#include "rpc/socket_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "rpc/header.h"
#include "rpc/testing/raw_client.h"
#include "stream/decoder.h"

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
  asio::any_io_executor ex = p.io.get_executor();
  SocketWriter writer(&p.ours, &ex, &pool);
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

// A streamed tail of Pattern bytes that counts how much has been read from it.
class PatternTail : public stream::EncodedElements {
 public:
  PatternTail(size_t n, uint8_t seed, size_t* read) : n_(n), seed_(seed), read_(read) {}
  uint64_t count() const override { return 1; }
  uint64_t size() const override { return n_; }
  size_t Read(std::span<uint8_t> dst) override {
    size_t k = std::min(dst.size(), n_ - *read_);
    for (size_t i = 0; i < k; ++i) dst[i] = static_cast<uint8_t>(seed_ + (*read_ + i) * 7);
    *read_ += k;
    return k;
  }

 private:
  const size_t n_;
  const uint8_t seed_;
  size_t* read_;
};

TEST(SocketWriterTest, AStreamedTailIsReadOnlyAsTheSocketTakesIt) {
  SocketPair p;
  stream::BufferPool pool;
  asio::any_io_executor ex = p.io.get_executor();
  SocketWriter writer(&p.ours, &ex, &pool);
  SocketWriter::ResetPeakUnsentBytes();
  // Far more than loopback socket buffers take while the peer does not read.
  constexpr size_t kTail = size_t{64} << 20;
  size_t read = 0;
  std::vector<uint8_t> head = Pattern(10, 1), after = Pattern(5000, 3);
  ASSERT_TRUE(writer.WriteStreamed(head, std::make_unique<PatternTail>(kTail, 2, &read)).ok());
  ASSERT_TRUE(writer.Write(after).ok());
  ASSERT_TRUE(writer.Flush().ok());
  EXPECT_EQ(writer.unsent(), head.size() + kTail + after.size());
  for (int i = 0; i < 10000 && p.io.poll() > 0; ++i) {
  }
  EXPECT_LT(read, kTail) << "the tail was read ahead of the socket";

  std::vector<uint8_t> want = head;
  std::vector<uint8_t> tail = Pattern(kTail, 2);
  want.insert(want.end(), tail.begin(), tail.end());
  want.insert(want.end(), after.begin(), after.end());
  std::vector<uint8_t> got(want.size());
  std::thread reader([&] { asio::read(p.peer, asio::buffer(got)); });
  while (!writer.idle()) p.io.run_one();
  reader.join();
  EXPECT_TRUE(got == want);
  EXPECT_FALSE(writer.failed());
  EXPECT_LE(SocketWriter::PeakBufferedBytes(), size_t{300} << 10);
}

TEST(SocketWriterTest, KeepsItsFirstFailure) {
  SocketPair p;
  stream::BufferPool pool;
  asio::any_io_executor ex = p.io.get_executor();
  SocketWriter writer(&p.ours, &ex, &pool);
  int progress = 0;
  writer.OnProgress([](void* n) { ++*static_cast<int*>(n); }, &progress);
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

// Blocks until `s` has bytes to read (or its peer ended the stream).
void AwaitBytes(asio::ip::tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
}

// A header read by a decoder over SocketSource, run as far as it goes without waiting.
struct HeaderRead {
  Request header;
  std::optional<stream::Status> result;

  void Start(asio::io_context& io, stream::StreamDecoder& decoder) {
    result.reset();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await decoder.ReadValue(&header); },
        asio::detached);
    io.restart();
    io.poll();
  }
};

class SocketSourceParkTest : public ::testing::Test {
 protected:
  void Send(const testing::Bytes& b) { asio::write(p_.peer, asio::buffer(b)); }
  testing::Bytes RequestHeader(uint64_t seq) {
    Request r{"ChatServer.Join", seq};
    return requests_.Value(r).Take();
  }

  SocketPair p_;
  stream::BufferPool pool_;
  SocketSource source_{&p_.ours};
  stream::StreamDecoder decoder_{&source_, &pool_};
  testing::RequestBytes requests_;
  HeaderRead read_;
};

TEST_F(SocketSourceParkTest, AnArmedReadWithNothingWaitingEndsAsIdle) {
  source_.ParkIfIdle(true);
  read_.Start(p_.io, decoder_);
  ASSERT_TRUE(read_.result.has_value());
  EXPECT_EQ(read_.result->text(), SocketSource::kIdleText);
  EXPECT_TRUE(source_.idle());

  // Nothing was consumed: the header that comes later reads normally, armed or not.
  Send(RequestHeader(5));
  AwaitBytes(p_.ours);
  source_.ParkIfIdle(true);
  read_.Start(p_.io, decoder_);
  ASSERT_TRUE(read_.result.has_value());
  EXPECT_TRUE(read_.result->ok()) << read_.result->text();
  EXPECT_FALSE(source_.idle());
  EXPECT_EQ(read_.header.Seq, 5u);
}

TEST_F(SocketSourceParkTest, DescriptorsBeforeTheIdlePointAreKept) {
  testing::Bytes bytes = RequestHeader(7);
  const size_t descriptor = size_t{bytes[0]} + 1;  // the first message
  Send(testing::Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(descriptor)));
  AwaitBytes(p_.ours);
  source_.ParkIfIdle(true);
  read_.Start(p_.io, decoder_);
  ASSERT_TRUE(read_.result.has_value());
  EXPECT_EQ(read_.result->text(), SocketSource::kIdleText);
  EXPECT_EQ(decoder_.ReceivedCountForTesting(), 1u);

  Send(testing::Bytes(bytes.begin() + static_cast<ptrdiff_t>(descriptor), bytes.end()));
  AwaitBytes(p_.ours);
  source_.ParkIfIdle(true);
  read_.Start(p_.io, decoder_);
  ASSERT_TRUE(read_.result.has_value());
  EXPECT_TRUE(read_.result->ok()) << read_.result->text();
  EXPECT_EQ(read_.header.Seq, 7u);
}

TEST_F(SocketSourceParkTest, InsideAMessageTheReadWaits) {
  for (int from_end : {-1, 10, 1}) {  // cut after the first byte, ten bytes, all but one
    SCOPED_TRACE(from_end);
    testing::Bytes bytes = RequestHeader(9);
    const size_t cut = from_end < 0 ? 1 : bytes.size() - static_cast<size_t>(from_end);
    Send(testing::Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
    AwaitBytes(p_.ours);
    source_.ParkIfIdle(true);
    read_.Start(p_.io, decoder_);
    EXPECT_FALSE(read_.result.has_value())
        << "waits for the rest of the message: " << read_.result.value_or(stream::Status()).text();
    Send(testing::Bytes(bytes.begin() + static_cast<ptrdiff_t>(cut), bytes.end()));
    p_.io.restart();
    p_.io.run();
    ASSERT_TRUE(read_.result.has_value());
    EXPECT_TRUE(read_.result->ok()) << read_.result->text();
    EXPECT_EQ(read_.header.Seq, 9u);
  }
}

TEST_F(SocketSourceParkTest, AfterAFramingErrorItNeverReportsIdle) {
  Send(rpc::testing::FromHex("80"));  // a length that announces nine bytes
  AwaitBytes(p_.ours);
  source_.ParkIfIdle(true);
  read_.Start(p_.io, decoder_);
  ASSERT_TRUE(read_.result.has_value());
  EXPECT_EQ(read_.result->text(), "strm: encoded unsigned integer out of range");

  source_.ParkIfIdle(true);
  read_.Start(p_.io, decoder_);
  EXPECT_FALSE(read_.result.has_value()) << "an ordinary wait";
  p_.peer.shutdown(asio::socket_base::shutdown_send);
  p_.io.restart();
  p_.io.run();
  ASSERT_TRUE(read_.result.has_value());
  EXPECT_EQ(read_.result->text(), "EOF");
}

}  // namespace
}  // namespace rpc
