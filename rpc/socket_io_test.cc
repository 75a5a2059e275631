#include "chat/rpc/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chat/rpc/header.h"
#include "chat/rpc/service_registry.h"
#include "chat/rpc/testing/loop_harness.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/rpc/testing/response_reader.h"
#include "chat/rpc/testing/test_server.h"
#include "chat/stream/decoder.h"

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
  base::BufferPool pool;
  asio::any_io_executor ex = p.io.get_executor();
  AsioWritePort port(&p.ours, &ex);
  SocketWriter writer(&port, &pool);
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
  base::BufferPool pool;
  asio::any_io_executor ex = p.io.get_executor();
  AsioWritePort port(&p.ours, &ex);
  SocketWriter writer(&port, &pool);
  // Far more than loopback socket buffers take while the peer does not read.
  constexpr size_t kTail = size_t{64} << 20;
  size_t read = 0;
  std::vector<uint8_t> head = Pattern(10, 1), after = Pattern(5000, 3);
  ASSERT_TRUE(writer.WriteStreamed(head, std::make_unique<PatternTail>(kTail, 2, &read)).ok());
  ASSERT_TRUE(writer.Write(after).ok());
  ASSERT_TRUE(writer.Flush().ok());
  // The socket took what it could at once; most of the tail is still to come.
  EXPECT_GT(writer.unsent(), kTail / 2);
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
  EXPECT_GT(writer.peak_buffered(), 0u);
  EXPECT_LE(writer.peak_buffered(), size_t{300} << 10);
}

// A reply of `n` unsigned integers, i % 128 for the i-th (one byte each), kept encoded: the
// encoder hands a long one to the writer as a streamed tail.
struct NumberList {
  uint64_t n = 0;
  static const stream::TypeInfo& StreamType();
};

class NumberElements : public stream::EncodedElements {
 public:
  explicit NumberElements(uint64_t n) : n_(n) {}
  uint64_t count() const override { return n_; }
  uint64_t size() const override { return n_; }
  size_t Read(std::span<uint8_t> dst) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(dst.size(), n_ - at_));
    for (size_t i = 0; i < k; ++i) dst[i] = static_cast<uint8_t>((at_ + i) % 128);
    at_ += k;
    return k;
  }

 private:
  const uint64_t n_;
  uint64_t at_ = 0;
};

const stream::TypeInfo& NumberList::StreamType() {
  static const stream::TypeInfo info = stream::EncodedListType<NumberList, uint64_t>(
      "std::vector<uint64_t>",
      [](const void* v) { return static_cast<size_t>(static_cast<const NumberList*>(v)->n); },
      [](const void* v) -> std::unique_ptr<stream::EncodedElements> {
        return std::make_unique<NumberElements>(static_cast<const NumberList*>(v)->n);
      });
  return info;
}

// Service "Big": Numbers answers with a NumberList of its argument's length.
class BigService {
 public:
  static constexpr std::string_view kServiceName = "Big";
  static std::vector<MethodDef<BigService>> Methods() {
    return {{"Numbers", &BigService::Numbers}};
  }
  base::Status Numbers(const int64_t& n, NumberList* reply) {
    reply->n = static_cast<uint64_t>(n);
    return base::Status();
  }
};

struct NumbersResponse {
  Response header;
  std::vector<uint64_t> numbers;
  base::Status body;
};

asio::awaitable<base::Status> ReadNumbers(stream::StreamDecoder& decoder, NumbersResponse& r) {
  co_return co_await decoder.ReadValue(&r.numbers);
}

// Connections on one loop turned by the test: long streamed replies and small echo calls.
class StreamedReplyTest : public ::testing::Test {
 protected:
  // Far longer than a round's share.
  static constexpr int64_t kNumbers = 2'000'000;
  // What one round may carry of the streamed replies: their share, and the block that the
  // last read of a tail may round it up by, and the response's header and descriptors.
  static constexpr size_t kRoundBound = kStreamBytesPerRound + 2 * base::kBufferSize;

  void SetUp() override {
    ASSERT_TRUE(registry_.AddService(&echo_).ok());
    ASSERT_TRUE(registry_.AddService(&big_).ok());
  }

  // Asks `client` for kNumbers numbers.
  static void AskNumbers(int client) {
    const testing::Bytes ask = testing::RequestBytes().Add("Big.Numbers", 7, kNumbers).Take();
    ASSERT_EQ(::send(client, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  }

  // Checks a whole NumbersResponse: every number there, in order.
  static void ExpectAllNumbers(const testing::Bytes& got) {
    std::vector<NumbersResponse> r =
        testing::DecodeResponsesWith<NumbersResponse>(got, &ReadNumbers);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.ServiceMethod, "Big.Numbers");
    EXPECT_EQ(r[0].header.Seq, 7u);
    ASSERT_TRUE(r[0].body.ok()) << r[0].body.text();
    ASSERT_EQ(r[0].numbers.size(), size_t{kNumbers});
    size_t wrong = 0;
    for (size_t i = 0; i < r[0].numbers.size(); ++i) wrong += r[0].numbers[i] != i % 128;
    EXPECT_EQ(wrong, 0u);
  }

  testing::EchoService echo_;
  BigService big_;
  ServiceRegistry registry_;
};

// A peer that reads everything after every round still gets a long reply a slice per round,
// not as much as its socket takes, and a call on another connection of the loop is answered
// in the round after it was sent, long before the reply has left.
TEST_F(StreamedReplyTest, AStreamedReplyLeavesASlicePerRoundAndOthersAreServedBetween) {
  testing::LoopHarness h(registry_);
  const int streamed = h.Connect();
  const int other = h.Connect();
  AskNumbers(streamed);

  testing::Bytes got;
  size_t most = 0;  // the most that one round carried
  // One round, then what the streamed reply's peer received; false once the loop had nothing
  // to do (the reply is out) or the connection ended.
  auto round = [&] {
    const size_t before = got.size();
    const bool busy = h.RunOnce() > 0;
    if (!testing::LoopHarness::ReadSome(streamed, &got)) return false;
    most = std::max(most, got.size() - before);
    return busy;
  };
  while (got.size() < 2 * kStreamBytesPerRound) ASSERT_TRUE(round());

  const testing::Bytes say = testing::RequestBytes().Add("Echo.Say", 1, std::string("hi")).Take();
  ASSERT_EQ(::send(other, say.data(), say.size(), MSG_NOSIGNAL), ssize_t(say.size()));
  testing::Bytes answer;
  size_t waited = 0;
  while (testing::DecodeEchoResponses(answer).empty() && waited < 10) {
    ASSERT_TRUE(round());
    ++waited;
    ASSERT_TRUE(testing::LoopHarness::ReadSome(other, &answer));
  }
  EXPECT_LE(waited, 2u) << "the echo waited for the streamed reply";
  std::vector<testing::EchoResponse> r = testing::DecodeEchoResponses(answer);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "hi");
  EXPECT_LT(got.size(), size_t{kNumbers} / 2) << "the reply was not held back";

  for (size_t i = 0; i < testing::LoopHarness::kMaxRounds && round(); ++i) {
  }
  EXPECT_LE(most, kRoundBound);
  ExpectAllNumbers(got);
}

// Streamed replies on one loop share a round's slice between them: two of them together carry
// no more per round than one alone, and each gets its turn every round.
TEST_F(StreamedReplyTest, StreamedRepliesOfOneLoopShareTheRound) {
  testing::LoopHarness h(registry_);
  const int a = h.Connect();
  const int b = h.Connect();
  AskNumbers(a);
  AskNumbers(b);

  testing::Bytes got_a, got_b;
  size_t most = 0;     // the most that one round carried of both
  size_t starved = 0;  // rounds in which one of them, not done, got nothing
  while (got_a.size() < size_t{kNumbers} || got_b.size() < size_t{kNumbers}) {
    ASSERT_LT(starved, 10u);
    const size_t before_a = got_a.size(), before_b = got_b.size();
    if (h.RunOnce() == 0) break;
    ASSERT_TRUE(testing::LoopHarness::ReadSome(a, &got_a));
    ASSERT_TRUE(testing::LoopHarness::ReadSome(b, &got_b));
    const size_t took_a = got_a.size() - before_a, took_b = got_b.size() - before_b;
    // From the round after the one that started both, they share the rounds.
    if (before_a == 0 || before_b == 0) continue;
    most = std::max(most, took_a + took_b);
    if (got_a.size() < size_t{kNumbers} && got_b.size() < size_t{kNumbers} &&
        (took_a == 0 || took_b == 0)) {
      ++starved;
    }
  }
  EXPECT_LE(most, kRoundBound + base::kBufferSize);
  EXPECT_EQ(starved, 0u);
  ExpectAllNumbers(got_a);
  ExpectAllNumbers(got_b);
}

TEST(SocketWriterTest, KeepsItsFirstFailure) {
  SocketPair p;
  base::BufferPool pool;
  asio::any_io_executor ex = p.io.get_executor();
  AsioWritePort port(&p.ours, &ex);
  SocketWriter writer(&port, &pool);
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
  base::Status first = writer.failure();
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
  base::Status end;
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

// The read buffer path of a decoder: bytes added to its buffer, values taken without waiting,
// and the awaitable read taking over where the buffer alone cannot serve.
class ReadNowTest : public ::testing::Test {
 protected:
  // A source that has nothing more: the awaitable read sees the buffered bytes, then EOF.
  class EndedSource : public stream::ByteSource {
   public:
    asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t>) override {
      co_return stream::ReadResult{0, base::EofStatus()};
    }
  };

  void Add(const testing::Bytes& b) {
    std::span<uint8_t> space = decoder_.Space();
    ASSERT_LE(b.size(), space.size());
    std::copy(b.begin(), b.end(), space.begin());
    decoder_.Add(b.size());
  }
  testing::Bytes Header(uint64_t seq) {
    Request r{"ChatServer.Join", seq};
    return requests_.Value(r).Take();
  }
  stream::StreamDecoder::Now Now(base::Status* s) {
    header_ = Request{};
    return decoder_.ReadValueNow(&header_, s);
  }
  base::Status Await() {
    header_ = Request{};
    base::Status s;
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { s = co_await decoder_.ReadValue(&header_); },
        asio::detached);
    io.run();
    return s;
  }

  base::BufferPool pool_;
  EndedSource source_;
  stream::StreamDecoder decoder_{&source_, &pool_};
  testing::RequestBytes requests_;
  Request header_;
};

using Now = stream::StreamDecoder::Now;

TEST_F(ReadNowTest, DescriptorsGoToTheAwaitableReadThenValuesComeFromTheBuffer) {
  Add(Header(1));
  base::Status s;
  const size_t before = decoder_.buffered();
  EXPECT_EQ(Now(&s), Now::kAwait);
  EXPECT_EQ(decoder_.buffered(), before) << "nothing consumed";
  EXPECT_EQ(decoder_.ReceivedCountForTesting(), 0u);
  ASSERT_TRUE(Await().ok());
  EXPECT_EQ(header_.Seq, 1u);

  Add(Header(2));
  ASSERT_EQ(Now(&s), Now::kDone);
  EXPECT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(header_.ServiceMethod, "ChatServer.Join");
  EXPECT_EQ(header_.Seq, 2u);
  EXPECT_EQ(decoder_.buffered(), 0u);
  EXPECT_EQ(Now(&s), Now::kNeedBytes);
}

TEST_F(ReadNowTest, APartMessageWaitsForTheRestAndConsumesNothing) {
  Add(Header(1));
  ASSERT_TRUE(Await().ok());
  const testing::Bytes whole = Header(9);
  for (size_t cut : {size_t{1}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    Add(testing::Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
    base::Status s;
    EXPECT_EQ(Now(&s), Now::kNeedBytes);
    EXPECT_EQ(decoder_.buffered(), cut);
    Add(testing::Bytes(whole.begin() + static_cast<ptrdiff_t>(cut), whole.end()));
    ASSERT_EQ(Now(&s), Now::kDone);
    EXPECT_TRUE(s.ok()) << s.text();
    EXPECT_EQ(header_.Seq, 9u);
  }
}

TEST_F(ReadNowTest, WhatTheBufferCannotJudgeIsLeftToTheAwaitableRead) {
  struct Case {
    const char* name;
    std::string hex;
    std::string text;  // of the awaitable read that follows
  };
  const Case kCases[] = {
      {"length out of range", "80", "strm: encoded unsigned integer out of range"},
      {"invalid length", "F8000000020000000000", "invalid message length"},
      {"longer than the buffer", "FE1001", "unexpected EOF"},
      {"empty message", "00", "EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    stream::StreamDecoder decoder(&source_, &pool_);
    testing::Bytes bytes = rpc::testing::FromHex(c.hex);
    std::span<uint8_t> space = decoder.Space();
    std::copy(bytes.begin(), bytes.end(), space.begin());
    decoder.Add(bytes.size());
    base::Status s;
    Request r;
    EXPECT_EQ(decoder.ReadValueNow(&r, &s), Now::kAwait);
    EXPECT_EQ(decoder.buffered(), bytes.size());
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { s = co_await decoder.ReadValue(&r); }, asio::detached);
    io.run();
    EXPECT_EQ(s.text(), c.text);
  }
}

}  // namespace
}  // namespace rpc
