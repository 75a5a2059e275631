// End-to-end tests of the connection protocol over real TCP on loopback: the RPC tests' echo
// service served in-process on an ephemeral port, driven by a raw client that sends exactly the
// bytes each case needs and reads back everything the server sends. The room's calls over
// connections are tested in server/room_connection_test.cc.
#include "chat/rpc/connection_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "chat/rpc/header.h"
#include "chat/rpc/memory_trim.h"
#include "chat/rpc/testing/loop_harness.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/rpc/testing/response_reader.h"
#include "chat/rpc/testing/test_server.h"
#include "chat/stream/readers.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/testing/wire_builder.h"

namespace rpc {
namespace {

using ::rpc::testing::Bytes;
using ::rpc::testing::DecodeEchoResponses;
using ::rpc::testing::DecodeResponsesWith;
using ::rpc::testing::EchoResponse;
using ::rpc::testing::EchoService;
using ::rpc::testing::FromHex;
using ::rpc::testing::LogCapture;
using ::rpc::testing::LoopHarness;
using ::rpc::testing::RawClient;
using ::rpc::testing::RequestBytes;
using ::rpc::testing::SendAndReadToEnd;
using ::rpc::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends `requests`, ends the sending side and gives back every response until the server
// closes the connection.
std::vector<EchoResponse> Exchange(uint16_t port, const Bytes& requests,
                                   base::Status* end = nullptr) {
  return DecodeEchoResponses(SendAndReadToEnd(port, requests), end);
}

void SortBySeq(std::vector<EchoResponse>* r) {
  std::sort(r->begin(), r->end(),
            [](const auto& a, const auto& b) { return a.header.Seq < b.header.Seq; });
}

TEST(ConnectionServerTest, UnresolvableMethodsAnswerWithTheirTextThenNormalCallsWork) {
  TestServer server;
  const struct {
    std::string method;
    std::string error;
  } kCases[] = {
      {"Echo.say", "rpc: can't find method Echo.say"},
      {"echo.Say", "rpc: can't find service echo.Say"},
      {"Say", "rpc: service/method request ill-formed: Say"},
      {"Echo.Say.Extra", "rpc: can't find service Echo.Say.Extra"},
      {"", "rpc: service/method request ill-formed: "},
  };
  RequestBytes requests;
  uint64_t seq = 1;
  for (const auto& c : kCases) requests.Add(c.method, seq++, std::string("x"));
  requests.Add("Echo.Say", seq++, std::string("hello"));

  std::vector<EchoResponse> r = Exchange(server.port(), requests.Take());
  ASSERT_EQ(r.size(), std::size(kCases) + 1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].method);
    EXPECT_EQ(r[i].header.ServiceMethod, kCases[i].method);
    EXPECT_EQ(r[i].header.Seq, i + 1);
    EXPECT_EQ(r[i].header.Error, kCases[i].error);
    EXPECT_TRUE(r[i].body.ok()) << "the body is the empty record: " << r[i].body.text();
  }
  EXPECT_EQ(r.back().header.Error, "");
  EXPECT_EQ(r.back().text, "hello");
  EXPECT_EQ(server.CallCount("Echo.Say"), 1u);
}

TEST(ConnectionServerTest, SeqIsEchoedUnchangedAndMethodErrorsAnswerWithTheEmptyRecord) {
  TestServer server;
  const uint64_t kSeqs[] = {0, 1, 7, 7, std::numeric_limits<uint64_t>::max()};
  RequestBytes requests;
  for (uint64_t seq : kSeqs) requests.Add("Echo.Say", seq, std::to_string(seq));
  requests.Add("Echo.Fail", 10, std::string("it failed"));
  requests.Add("Echo.Fail", 11, std::string());
  std::vector<EchoResponse> r = Exchange(server.port(), requests.Take());
  ASSERT_EQ(r.size(), std::size(kSeqs) + 2);
  SortBySeq(&r);
  std::vector<uint64_t> seqs;
  for (const EchoResponse& d : r) {
    if (d.header.ServiceMethod != "Echo.Say") continue;
    EXPECT_EQ(d.header.Error, "");
    EXPECT_EQ(d.text, std::to_string(d.header.Seq));
    seqs.push_back(d.header.Seq);
  }
  EXPECT_THAT(seqs, ElementsAre(0, 1, 7, 7, std::numeric_limits<uint64_t>::max()));
  const EchoResponse& failed = r[4];  // after 0, 1, 7, 7
  EXPECT_EQ(failed.header.Seq, 10u);
  EXPECT_EQ(failed.header.Error, "it failed");
  EXPECT_TRUE(failed.body.ok()) << "the body is the empty record, not a reply: "
                                << failed.body.text();
  const EchoResponse& succeeded = r[5];
  EXPECT_EQ(succeeded.header.Seq, 11u);
  EXPECT_EQ(succeeded.header.Error, "");
  EXPECT_TRUE(succeeded.body.ok()) << succeeded.body.text();
  EXPECT_FALSE(succeeded.flag);
}

// With the loop's io_uring ring and without it, as where the kernel refuses one. On one loop
// turned by the test: the responses leave in the order of their requests.
TEST(ConnectionServerTest, EveryRequestSentBeforeShutdownIsAnsweredInOrder) {
  for (bool use_ring : {true, false}) {
    SCOPED_TRACE(use_ring ? "ring" : "no ring");
    EchoService echo;
    ServiceRegistry registry;
    ASSERT_TRUE(registry.AddService(&echo).ok());
    LoopHarness h(registry, {}, use_ring);
    constexpr uint64_t kRequests = 300;
    RequestBytes requests;
    for (uint64_t seq = 1; seq <= kRequests; ++seq) {
      requests.Add("Echo.Say", seq, "m" + std::to_string(seq));
    }
    const int client = h.Connect();
    Bytes got;
    ASSERT_TRUE(h.SendAll(client, requests.Take(), &got));
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(h.ReadToEnd(client, &got));  // the server closed after the last response
    EXPECT_EQ(h.open(), 0u);
    base::Status end;
    std::vector<EchoResponse> r = DecodeEchoResponses(got, &end);
    EXPECT_EQ(end.text(), "EOF");
    ASSERT_EQ(r.size(), kRequests);
    for (uint64_t i = 0; i < kRequests; ++i) {
      EXPECT_EQ(r[i].header.Seq, i + 1);
      EXPECT_EQ(r[i].header.Error, "");
      EXPECT_EQ(r[i].text, "m" + std::to_string(i + 1));
    }
  }
}

// Bytes that trickle in one at a time: the reading task gives itself up whenever it finds no
// byte waiting at a message boundary, and must resume exactly where it stopped.
TEST(ConnectionServerTest, RequestsTricklingInByteByByteAreAllAnswered) {
  TestServer server;
  Bytes requests = RequestBytes()
                       .Add("Echo.Say", 1, std::string("one byte at a time"))
                       .Add("Echo.Nope", 2, std::string("x"))
                       .Add("Echo.Say", 3, std::string("and again"))
                       .Take();
  RawClient client(server.port());
  for (uint8_t b : requests) ASSERT_TRUE(client.Send(Bytes{b}));
  client.ShutdownSend();
  bool closed = false;
  std::vector<EchoResponse> r = DecodeEchoResponses(client.ReadToEnd(&closed));
  EXPECT_TRUE(closed);
  ASSERT_EQ(r.size(), 3u);
  SortBySeq(&r);
  EXPECT_EQ(r[0].text, "one byte at a time");
  EXPECT_EQ(r[1].header.Error, "rpc: can't find method Echo.Nope");
  EXPECT_EQ(r[2].text, "and again");
}

TEST(ConnectionServerTest, ArgumentCutOffAfterItsHeaderAnswersWithTheEndOfStreamText) {
  const struct {
    std::string name;
    size_t keep;  // bytes of the argument's message that are sent
    std::string error;
  } kCases[] = {{"before the argument", 0, "EOF"}, {"inside the argument", 3, "unexpected EOF"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    RequestBytes builder;
    builder.Value(Request{"Echo.Say", 9});
    Bytes requests = builder.Take();
    Bytes arg = FromHex("06 0C 00 03 61 6E 6E");
    requests.insert(requests.end(), arg.begin(), arg.begin() + c.keep);
    std::vector<EchoResponse> r = Exchange(server.port(), requests);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.ServiceMethod, "Echo.Say");
    EXPECT_EQ(r[0].header.Seq, 9u);
    EXPECT_EQ(r[0].header.Error, c.error);
    EXPECT_EQ(server.CallCount("Echo.Say"), 0u);
  }
}

// `count` descriptors of lists of texts, for the ids 100,000 on: 17 bytes each.
Bytes ListDescriptors(size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = 100000 + static_cast<uint32_t>(i);
    const uint32_t neg = 2 * id - 1;  // -id as a signed number: below 2^24, in three bytes
    const uint32_t pos = 2 * id;
    // clang-format off
    const Bytes d = {0x10, 0xFD, uint8_t(neg >> 16), uint8_t(neg >> 8), uint8_t(neg),
                     0x02, 0x01, 0x02, 0xFD, uint8_t(pos >> 16), uint8_t(pos >> 8), uint8_t(pos),
                     0x00, 0x01, 0x0C, 0x00, 0x00};
    // clang-format on
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// A peer that describes more types than a stream may: the call whose argument they precede is
// answered with the bound's text, and the connection ends there, though more requests follow.
// The memory it held is then given back to the system.
TEST(ConnectionServerTest, APeerPastTheTypeBoundIsAnsweredThenClosed) {
  TestServer server;
  const uint64_t trims = TrimsDoneForTesting();
  RequestBytes builder;
  builder.Value(Request{"Echo.Say", 1});
  Bytes requests = builder.Take();
  const Bytes flood = ListDescriptors(stream::kMaxReceivedTypes);  // with Request's: one over
  requests.insert(requests.end(), flood.begin(), flood.end());
  const Bytes rest =
      builder.Value(std::string("hello")).Add("Echo.Say", 2, std::string("again")).Take();
  requests.insert(requests.end(), rest.begin(), rest.end());
  base::Status end;
  std::vector<EchoResponse> r = Exchange(server.port(), requests, &end);
  EXPECT_EQ(end.text(), "EOF");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header.Seq, 1u);
  EXPECT_EQ(r[0].header.Error, "strm: too many types received");
  EXPECT_EQ(server.CallCount("Echo.Say"), 0u);
  // A hang guard only: the trim follows the connection's end at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (TrimsDoneForTesting() == trims && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(TrimsDoneForTesting(), trims);
}

// Service "ChatServer" whose SendMessage takes a message record and answers true.
class MessageService {
 public:
  static constexpr std::string_view kServiceName = "ChatServer";
  static std::vector<MethodDef<MessageService>> Methods() {
    return {{"SendMessage", &MessageService::SendMessage}};
  }
  base::Status SendMessage(const stream::testing::Message& m, bool* reply) {
    *reply = m.UserID == "ann" && m.Content == "hi";
    return base::Status();
  }
};

struct FlagResponse {
  Response header;
  bool flag = false;
  base::Status body;
};

asio::awaitable<base::Status> ReadFlag(stream::StreamDecoder& decoder, FlagResponse& r) {
  return decoder.ReadValue(&r.flag);
}

// A message record with an extra field whose type begins a chain of records, each holding the
// next. The server skips the field, building its skip steps as deep as the chain: 9,000 deep is
// served, 10,050 deep is past the depth that skip steps may be built to. Either way the
// descriptors of the chain fit what one connection may describe, and the connection goes on.
TEST(ConnectionServerTest, AnExtraFieldOfADeepChainIsSkippedUpToTheDepthLimit) {
  MessageService service;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&service).ok());
  TestServer server(&registry);
  for (const auto& [depth, error] :
       std::vector<std::pair<int, std::string>>{{9000, ""}, {10050, "invalid nesting depth"}}) {
    SCOPED_TRACE(depth);
    RequestBytes builder;
    Bytes requests = builder.Value(Request{"ChatServer.SendMessage", 1}).Take();
    const Bytes message = stream::testing::MessageWithChain(100000, depth, "ann");
    requests.insert(requests.end(), message.begin(), message.end());
    // The same value again, its descriptors already sent.
    const Bytes again = builder.Value(Request{"ChatServer.SendMessage", 2}).Take();
    const Bytes value = stream::testing::MessageChainValue(100000, depth, "ann");
    requests.insert(requests.end(), again.begin(), again.end());
    requests.insert(requests.end(), value.begin(), value.end());
    base::Status end;
    std::vector<FlagResponse> r = DecodeResponsesWith<FlagResponse>(
        SendAndReadToEnd(server.port(), requests), &ReadFlag, &end);
    EXPECT_EQ(end.text(), "EOF");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].header.Error, error);
    ASSERT_EQ(r.size(), 2u);
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].header.Seq, i + 1);
      EXPECT_EQ(r[i].header.Error, error);
      EXPECT_TRUE(r[i].body.ok()) << r[i].body.text();
      EXPECT_EQ(r[i].flag, error.empty());
    }
  }
  EXPECT_EQ(server.CallCount("ChatServer.SendMessage"), 2u);
}

uint64_t CallCount(const ServiceRegistry& registry, const std::string& name) {
  ResolvedMethod m;
  if (!registry.Resolve(name, &m).ok()) return 0;
  return m.method->CallCount.load();
}

// A peer that never reads its responses: the server stops reading its requests once its output
// passes the bound, and serves everyone else on its loop meanwhile; once the peer reads, the rest
// of its calls are answered. On one loop turned by the test: "stopped" is a loop with nothing
// left to do.
TEST(ConnectionServerTest, APeerThatDoesNotReadIsHeldAndDelaysNoOne) {
  EchoService echo;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&echo).ok());
  LogCapture log;
  ConnectionOptions options;
  options.max_unsent_bytes = size_t{1} << 20;
  options.log = &log.log();
  LoopHarness h(registry, options);
  constexpr int64_t kReply = 50000;
  constexpr uint64_t kRequests = 2000;  // far more output than the socket buffers take

  // Small requests, large replies.
  const int stalled = h.Connect();
  RequestBytes builder;
  for (uint64_t seq = 1; seq <= kRequests; ++seq) builder.Add("Echo.Pad", seq, kReply);
  ASSERT_TRUE(h.SendAll(stalled, builder.Take()));
  ::shutdown(stalled, SHUT_WR);
  ASSERT_TRUE(h.Settle());
  const uint64_t calls = CallCount(registry, "Echo.Pad");
  EXPECT_GT(calls * kReply, options.max_unsent_bytes);
  // The bound, one reply beyond it and what the socket buffers take: no more.
  EXPECT_LT(calls * kReply, options.max_unsent_bytes + (size_t{4} << 20));
  EXPECT_LT(calls, kRequests);

  // Another client on the same loop is served all the same.
  const int other = h.Connect();
  Bytes got;
  ASSERT_TRUE(h.SendAll(other, RequestBytes().Add("Echo.Fail", 1, std::string()).Take(), &got));
  ::shutdown(other, SHUT_WR);
  ASSERT_TRUE(h.ReadToEnd(other, &got));
  std::vector<EchoResponse> r = DecodeEchoResponses(got);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header.Error, "");
  EXPECT_EQ(CallCount(registry, "Echo.Pad"), calls) << "the held peer's calls stayed unread";

  Bytes all;
  ASSERT_TRUE(h.ReadToEnd(stalled, &all));
  std::vector<EchoResponse> replies = DecodeEchoResponses(all);
  ASSERT_EQ(replies.size(), kRequests);
  for (const EchoResponse& d : replies) EXPECT_EQ(d.text.size(), size_t{kReply});
  EXPECT_EQ(CallCount(registry, "Echo.Pad"), kRequests);
  EXPECT_EQ(h.open(), 0u);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// A request begun must keep a pace. One that stalls, in its header or in its argument, on the
// first request (the awaitable path) or a later one (the quick path), ends the connection once
// its ticks are out: nothing is sent for it and nothing is logged, and what came before it is
// answered. A connection idle between requests is never closed, and a request that comes slowly
// but at the pace is answered. The test's ticks stand in for the pace clock.
TEST(ConnectionServerTest, ARequestThatStallsEndsItsConnectionAndIdleOnesStay) {
  EchoService echo;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&echo).ok());
  LogCapture log;
  ConnectionOptions options;
  options.pace_ticks = 2;
  options.pace_bytes = 64;
  options.log = &log.log();
  LoopHarness h(registry, options);
  RequestBytes builder;
  const Bytes first = builder.Add("Echo.Say", 1, std::string("hi")).Take();
  const Bytes second = builder.Add("Echo.Say", 2, std::string("there")).Take();
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  const struct {
    const char* name;
    size_t sent;  // bytes of `both`
    size_t answers;
  } kCases[] = {
      {"inside the first message", 3, 0},
      {"inside the first argument", first.size() - 1, 0},
      {"inside the second header", first.size() + 3, 1},
      {"inside the second argument", both.size() - 1, 1},
  };
  std::vector<int> stalled;
  for (const auto& c : kCases) {
    const int client = h.Connect();
    ASSERT_TRUE(h.SendAll(client, std::span<const uint8_t>(both.data(), c.sent)));
    stalled.push_back(client);
  }
  const int idle = h.Connect();
  const int between = h.Connect();  // one whole request, then nothing
  Bytes between_got;
  ASSERT_TRUE(h.SendAll(between, first, &between_got));
  const int slow = h.Connect();  // a long argument, a pace's worth each tick
  Bytes slow_request = RequestBytes().Add("Echo.Say", 7, std::string(1000, 's')).Take();
  std::span<const uint8_t> slow_rest(slow_request);
  ASSERT_TRUE(h.Settle());

  std::vector<Bytes> got(stalled.size());
  const size_t ticks = slow_request.size() / options.pace_bytes + 2;
  ASSERT_GT(ticks, options.pace_ticks + 2);
  for (unsigned tick = 1; tick <= ticks; ++tick) {
    const size_t piece = std::min<size_t>(options.pace_bytes, slow_rest.size());
    ASSERT_TRUE(h.SendAll(slow, slow_rest.first(piece)));
    slow_rest = slow_rest.subspan(piece);
    ASSERT_TRUE(h.Settle());
    h.loop().PaceTick();
    ASSERT_TRUE(h.Settle());
    for (size_t i = 0; i < stalled.size(); ++i) {
      SCOPED_TRACE(kCases[i].name);
      const bool open = LoopHarness::ReadSome(stalled[i], &got[i]);
      EXPECT_EQ(open, tick <= options.pace_ticks) << "tick " << tick;
    }
  }
  for (size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::vector<EchoResponse> r = DecodeEchoResponses(got[i]);
    ASSERT_EQ(r.size(), kCases[i].answers);
    if (!r.empty()) {
      EXPECT_EQ(r[0].text, "hi");
    }
  }
  EXPECT_EQ(h.open(), 3u) << "the idle, the between and the slow connections";
  Bytes idle_got;
  EXPECT_TRUE(LoopHarness::ReadSome(idle, &idle_got));
  EXPECT_TRUE(idle_got.empty());
  EXPECT_TRUE(LoopHarness::ReadSome(between, &between_got));
  ASSERT_EQ(DecodeEchoResponses(between_got).size(), 1u);

  ASSERT_TRUE(slow_rest.empty()) << "the slow request was sent whole";
  ::shutdown(slow, SHUT_WR);
  Bytes slow_got;
  ASSERT_TRUE(h.ReadToEnd(slow, &slow_got));
  std::vector<EchoResponse> r = DecodeEchoResponses(slow_got);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, std::string(1000, 's'));
  EXPECT_THAT(log.Messages(), IsEmpty());
}

}  // namespace
}  // namespace rpc
