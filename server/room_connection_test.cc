// End-to-end tests of the room over the connection protocol, on real TCP on loopback: the chat
// room served in-process on an ephemeral port, driven by a raw client that sends exactly the
// bytes each case needs and reads back everything the server sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/message/message.h"
#include "chat/rpc/connection_server.h"
#include "chat/rpc/header.h"
#include "chat/rpc/testing/fresh_process.h"
#include "chat/rpc/testing/loop_harness.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/server/testing/response_reader.h"
#include "chat/server/testing/room_copies.h"
#include "chat/server/testing/room_server.h"
#include "chat/stream/timestamp.h"

namespace rpc {
namespace {

using ::chat::testing::DecodedResponse;
using ::chat::testing::DecodeResponses;
using ::chat::testing::RoomServer;
using ::rpc::testing::Bytes;
using ::rpc::testing::FromHex;
using ::rpc::testing::LoopHarness;
using ::rpc::testing::RawClient;
using ::rpc::testing::RequestBytes;
using ::rpc::testing::SendAndReadToEnd;
using ::rpc::testing::ToHex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sends `requests`, ends the sending side and gives back every response until the server
// closes the connection.
std::vector<DecodedResponse> Exchange(uint16_t port, const Bytes& requests,
                                      base::Status* end = nullptr) {
  return DecodeResponses(SendAndReadToEnd(port, requests), end);
}

// Lines of the process log other than the room's own.
std::vector<std::string> ProtocolLogLines(RoomServer& server) {
  std::vector<std::string> lines;
  for (const std::string& m : server.log_capture().Messages()) {
    if (m.starts_with("rpc:")) lines.push_back(m);
  }
  return lines;
}

TEST(RoomConnectionTest, AllFiveMethods) {
  RoomServer server;
  chat::Message hello{"ann", "hello", {}};
  Bytes requests = RequestBytes()
                       .Add("ChatServer.Join", 1, std::string("ann"))
                       .Add("ChatServer.Join", 2, std::string("bob"))
                       .Take();
  std::vector<DecodedResponse> joins = Exchange(server.port(), requests);
  ASSERT_EQ(joins.size(), 2u);

  // Calls of one connection may run in any order; one connection per call keeps each one's
  // effect visible to the next.
  std::vector<DecodedResponse> all;
  for (auto [method, seq] :
       std::vector<std::pair<std::string, uint64_t>>{{"ChatServer.SendMessage", 3},
                                                     {"ChatServer.GetMessages", 4},
                                                     {"ChatServer.Leave", 5},
                                                     {"ChatServer.GetHistory", 6}}) {
    RequestBytes one;
    if (method == "ChatServer.SendMessage") {
      one.Add(method, seq, hello);
    } else {
      one.Add(method, seq, std::string(method == "ChatServer.GetHistory" ? "whatever" : "bob"));
    }
    std::vector<DecodedResponse> r = Exchange(server.port(), one.Take());
    ASSERT_EQ(r.size(), 1u) << method;
    EXPECT_EQ(r[0].header.ServiceMethod, method);
    EXPECT_EQ(r[0].header.Seq, seq);
    EXPECT_EQ(r[0].header.Error, "");
    EXPECT_TRUE(r[0].body.ok()) << r[0].body.text();
    all.push_back(std::move(r[0]));
  }
  EXPECT_TRUE(all[0].flag);           // SendMessage stored
  ASSERT_EQ(all[1].list.size(), 1u);  // bob's inbox: ann's message
  EXPECT_EQ(all[1].list[0].UserID, "ann");
  EXPECT_EQ(all[1].list[0].Content, "hello");
  EXPECT_NE(all[1].list[0].Timestamp, stream::Timestamp());  // the room's clock, not ours
  EXPECT_TRUE(all[2].flag);                                  // bob left
  std::vector<std::string> contents;
  for (const chat::Message& m : all[3].list) contents.push_back(m.UserID + ": " + m.Content);
  EXPECT_THAT(contents, ElementsAre("SYSTEM: User [ann] joined", "SYSTEM: User [bob] joined",
                                    "ann: hello", "SYSTEM: User [bob] left"));
  EXPECT_THAT(ProtocolLogLines(server), IsEmpty());
}

TEST(RoomConnectionTest, UnresolvableMethodsAnswerWithTheirTextThenNormalCallsWork) {
  RoomServer server;
  const struct {
    std::string method;
    std::string error;
  } kCases[] = {
      {"ChatServer.join", "rpc: can't find method ChatServer.join"},
      {"chatserver.Join", "rpc: can't find service chatserver.Join"},
      {"Join", "rpc: service/method request ill-formed: Join"},
      {"ChatServer.Join.Extra", "rpc: can't find service ChatServer.Join.Extra"},
      {"ChatServer.", "rpc: can't find method ChatServer."},
      {"", "rpc: service/method request ill-formed: "},
  };
  RequestBytes requests;
  uint64_t seq = 1;
  for (const auto& c : kCases) requests.Add(c.method, seq++, std::string("ann"));
  // An argument of any type is consumed, here a record the server has no use for.
  requests.Add("ChatServer.Nope", seq++, chat::Message{"x", "y", {}});
  requests.Add("ChatServer.Join", seq++, std::string("ann"));

  std::vector<DecodedResponse> r = Exchange(server.port(), requests.Take());
  ASSERT_EQ(r.size(), std::size(kCases) + 2);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].method);
    EXPECT_EQ(r[i].header.ServiceMethod, kCases[i].method);
    EXPECT_EQ(r[i].header.Seq, i + 1);
    EXPECT_EQ(r[i].header.Error, kCases[i].error);
    EXPECT_TRUE(r[i].body.ok()) << "the body is the empty record: " << r[i].body.text();
  }
  EXPECT_EQ(r[std::size(kCases)].header.Error, "rpc: can't find method ChatServer.Nope");
  const DecodedResponse& join = r.back();
  EXPECT_EQ(join.header.ServiceMethod, "ChatServer.Join");
  EXPECT_EQ(join.header.Error, "");
  ASSERT_EQ(join.list.size(), 1u);
  EXPECT_EQ(join.list[0].Content, "User [ann] joined");
  EXPECT_EQ(server.CallCount("ChatServer.Join"), 1u);
}

TEST(RoomConnectionTest, SeqIsEchoedUnchanged) {
  RoomServer server;
  const uint64_t kSeqs[] = {0, 1, 7, 7, std::numeric_limits<uint64_t>::max()};
  RequestBytes requests;
  for (uint64_t seq : kSeqs) requests.Add("ChatServer.Leave", seq, std::string("nobody"));
  std::vector<DecodedResponse> r = Exchange(server.port(), requests.Take());
  std::vector<uint64_t> seqs;
  for (const DecodedResponse& d : r) {
    EXPECT_EQ(d.header.ServiceMethod, "ChatServer.Leave");
    EXPECT_EQ(d.header.Error, "");
    EXPECT_FALSE(d.flag);
    seqs.push_back(d.header.Seq);
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_THAT(seqs, ElementsAre(0, 1, 7, 7, std::numeric_limits<uint64_t>::max()));
}

// A timestamp that writes whatever bytes it holds, described as the self-encoded "Time".
struct RawTime {
  std::string bytes;
  static const stream::TypeInfo& StreamType() {
    static const stream::TypeInfo info = stream::SelfEncodedType<RawTime>(
        "RawTime", "Time", stream::SelfEncoding::kStream,
        [](const void* v, std::string* out) {
          out->append(static_cast<const RawTime*>(v)->bytes);
          return base::Status();
        },
        [](std::span<const uint8_t>, void*) { return base::Status::Error("unused"); },
        [](const void* v) { return static_cast<const RawTime*>(v)->bytes.empty(); });
    return info;
  }
};

struct MessageWithRawTime {
  std::string UserID;
  std::string Content;
  RawTime Timestamp;
  static const stream::TypeInfo& StreamType() {
    static const stream::TypeInfo info = stream::RecordType<MessageWithRawTime>(
        "MessageWithRawTime", "Message",
        {stream::Field<&MessageWithRawTime::UserID>("UserID"),
         stream::Field<&MessageWithRawTime::Content>("Content"),
         stream::Field<&MessageWithRawTime::Timestamp>("Timestamp")});
    return info;
  }
};

TEST(RoomConnectionTest, ArgumentsThatCannotBeReadAnswerWithTheDecoderText) {
  RoomServer server;
  chat::ChatServer& room = server.room();
  chat::MessageList ignored;
  ASSERT_TRUE(room.Join("ann", &ignored).ok());

  RequestBytes requests;
  requests.Add("ChatServer.Join", 1, int64_t{5});
  requests.Add("ChatServer.SendMessage", 2, std::string("ann"));
  requests.Add("ChatServer.SendMessage", 3, MessageWithRawTime{"ann", "bad time", {"\x03"}});
  requests.Add("ChatServer.SendMessage", 4,
               MessageWithRawTime{"ann", "short time", {std::string("\x01\x00\x00", 3)}});
  requests.Add("ChatServer.GetHistory", 5, std::string());
  std::vector<DecodedResponse> r = Exchange(server.port(), requests.Take());
  ASSERT_EQ(r.size(), 5u);
  std::sort(r.begin(), r.end(),
            [](const auto& a, const auto& b) { return a.header.Seq < b.header.Seq; });
  EXPECT_THAT(r[0].header.Error, StartsWith("strm: decoding into local type "));
  EXPECT_THAT(r[0].header.Error, HasSubstr(", received remote type int"));
  EXPECT_THAT(r[1].header.Error, StartsWith("strm: type mismatch in decoder: want struct type "));
  EXPECT_THAT(r[1].header.Error, HasSubstr("; got non-struct"));
  EXPECT_EQ(r[2].header.Error, "Time.UnmarshalBinary: unsupported version");
  EXPECT_EQ(r[3].header.Error, "Time.UnmarshalBinary: invalid length");
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(r[i].body.ok()) << "the body is the empty record: " << r[i].body.text();
  }
  // The method never ran and the room is unchanged; the connection went on.
  EXPECT_EQ(server.CallCount("ChatServer.SendMessage"), 0u);
  EXPECT_EQ(r[4].header.Error, "");
  ASSERT_EQ(r[4].list.size(), 1u);
  EXPECT_EQ(r[4].list[0].Content, "User [ann] joined");
}

TEST(RoomConnectionTest, MethodErrorsAnswerWithTheEmptyRecord) {
  RoomServer server;
  RequestBytes requests;
  requests.Add("ChatServer.GetMessages", 1, std::string("bob"));
  requests.Add("ChatServer.SendMessage", 2, chat::Message{"", "hi", {}});
  requests.Add("ChatServer.GetHistory", 3, std::string());
  std::vector<DecodedResponse> r = Exchange(server.port(), requests.Take());
  ASSERT_EQ(r.size(), 3u);
  std::sort(r.begin(), r.end(),
            [](const auto& a, const auto& b) { return a.header.Seq < b.header.Seq; });
  EXPECT_EQ(r[0].header.Error, "client bob not found");
  EXPECT_EQ(r[1].header.Error, "client  not found");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(r[i].body.ok()) << "the body is the empty record, not a reply: "
                                << r[i].body.text();
  }
  // An empty history is an empty list, not the empty record.
  EXPECT_EQ(r[2].header.Error, "");
  EXPECT_TRUE(r[2].body.ok()) << r[2].body.text();
  EXPECT_THAT(r[2].list, IsEmpty());
}

// With the loops' io_uring ring and without it, as where the kernel refuses one.
TEST(RoomConnectionTest, EveryRequestSentBeforeShutdownIsAnswered) {
  for (bool use_ring : {true, false}) {
    SCOPED_TRACE(use_ring ? "ring" : "no ring");
    RoomServer server({}, "127.0.0.1", use_ring);
    chat::MessageList ignored;
    ASSERT_TRUE(server.room().Join("ann", &ignored).ok());
    constexpr uint64_t kRequests = 300;
    RequestBytes requests;
    for (uint64_t seq = 1; seq <= kRequests; ++seq) {
      switch (seq % 3) {
        case 0:
          requests.Add("ChatServer.SendMessage", seq,
                       chat::Message{"ann", "m" + std::to_string(seq), {}});
          break;
        case 1:
          requests.Add("ChatServer.GetHistory", seq, std::string());
          break;
        default:
          requests.Add("ChatServer.Leave", seq, std::string("nobody"));
      }
    }
    base::Status end;
    std::vector<DecodedResponse> r = Exchange(server.port(), requests.Take(), &end);
    EXPECT_EQ(end.text(), "EOF");  // the server closed after the last response
    std::vector<uint64_t> seqs;
    for (const DecodedResponse& d : r) {
      EXPECT_EQ(d.header.Error, "");
      EXPECT_TRUE(d.body.ok()) << d.body.text();
      seqs.push_back(d.header.Seq);
    }
    std::sort(seqs.begin(), seqs.end());
    std::vector<uint64_t> want(kRequests);
    for (uint64_t i = 0; i < kRequests; ++i) want[i] = i + 1;
    EXPECT_EQ(seqs, want);
  }
}

// Bytes that trickle in one at a time: the reading task gives itself up whenever it finds no
// byte waiting at a message boundary, and must resume exactly where it stopped.
TEST(RoomConnectionTest, RequestsTricklingInByteByByteAreAllAnswered) {
  RoomServer server;
  RequestBytes builder;
  builder.Add("ChatServer.Join", 1, std::string("ann"));
  builder.Add("ChatServer.SendMessage", 2, chat::Message{"ann", "one byte at a time", {}});
  builder.Add("ChatServer.Nope", 3, std::string("x"));
  builder.Add("ChatServer.GetHistory", 4, std::string());
  Bytes requests = builder.Take();
  RawClient client(server.port());
  for (uint8_t b : requests) ASSERT_TRUE(client.Send(Bytes{b}));
  client.ShutdownSend();
  bool closed = false;
  std::vector<DecodedResponse> r = DecodeResponses(client.ReadToEnd(&closed));
  EXPECT_TRUE(closed);
  ASSERT_EQ(r.size(), 4u);
  std::sort(r.begin(), r.end(),
            [](const auto& a, const auto& b) { return a.header.Seq < b.header.Seq; });
  EXPECT_EQ(r[0].header.Error, "");
  EXPECT_TRUE(r[1].flag);
  EXPECT_EQ(r[2].header.Error, "rpc: can't find method ChatServer.Nope");
  ASSERT_EQ(r[3].list.size(), 2u);
  EXPECT_EQ(r[3].list[1].Content, "one byte at a time");
}

TEST(RoomConnectionTest, CallsInFlightAreAnsweredWhenTheNextHeaderIsCutOff) {
  const struct {
    std::string name;
    size_t cut;  // bytes of the last header that are sent
  } kCases[] = {{"inside the length", 0}, {"inside the body", 5}, {"before the end", 20}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RoomServer server;
    RequestBytes builder;
    constexpr uint64_t kCalls = 40;
    for (uint64_t seq = 1; seq <= kCalls; ++seq) {
      builder.Add("ChatServer.Join", seq, "user" + std::to_string(seq));
    }
    Bytes requests = builder.Take();
    // The next header: its first byte announces a two-byte length for the cut cases.
    Bytes header = FromHex("FE 00 30");
    header.resize(3 + 0x30, 0x01);
    requests.insert(requests.end(), header.begin(), header.begin() + 1 + c.cut);

    std::vector<DecodedResponse> r = Exchange(server.port(), requests);
    ASSERT_EQ(r.size(), kCalls);
    for (const DecodedResponse& d : r) EXPECT_EQ(d.header.Error, "");
    EXPECT_THAT(ProtocolLogLines(server), IsEmpty());
  }
}

TEST(RoomConnectionTest, StreamsThatAreNoValidHeaderGetNoResponse) {
  const struct {
    std::string name;
    Bytes bytes;
  } kCases[] = {
      {"nothing at all", {}},
      {"a length announcing 9 bytes", FromHex("80")},
      {"a length of 2^33", FromHex("F8 00 00 00 02 00 00 00 00")},
      {"an empty message", FromHex("00")},
      {"a text where the header belongs", FromHex("06 0C 00 03 61 6E 6E")},
      {"a value of an undescribed type", FromHex("04 FF 80 01 00")},
      {"a descriptor and then the end", FromHex("0A FF 81 03 01 02 FF 82 00 00 00")},
  };
  RoomServer server;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.bytes));
    client.ShutdownSend();
    bool closed = false;
    EXPECT_THAT(client.ReadToEnd(&closed), IsEmpty());
    EXPECT_TRUE(closed);
  }
  EXPECT_THAT(server.log_capture().Messages(), IsEmpty());
}

TEST(RoomConnectionTest, ArgumentCutOffAfterItsHeaderAnswersWithTheEndOfStreamText) {
  const struct {
    std::string name;
    size_t keep;  // bytes of the argument's message that are sent
    std::string error;
  } kCases[] = {{"before the argument", 0, "EOF"}, {"inside the argument", 3, "unexpected EOF"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RoomServer server;
    RequestBytes builder;
    Request header{"ChatServer.Join", 9};
    builder.Value(header);
    Bytes requests = builder.Take();
    Bytes arg = FromHex("06 0C 00 03 61 6E 6E");
    requests.insert(requests.end(), arg.begin(), arg.begin() + c.keep);
    std::vector<DecodedResponse> r = Exchange(server.port(), requests);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.ServiceMethod, "ChatServer.Join");
    EXPECT_EQ(r[0].header.Seq, 9u);
    EXPECT_EQ(r[0].header.Error, c.error);
    EXPECT_EQ(server.CallCount("ChatServer.Join"), 0u);
  }
}

// With a small limit on one message, the encoder refuses a long header or a long reply; what
// was written before the refusal still leaves, then the connection closes with a log line.
TEST(RoomConnectionTest, EncodingFailuresSendWhatWasWrittenLogAndClose) {
  ConnectionOptions options;
  options.message_limit = 120;
  {
    SCOPED_TRACE("header");
    RoomServer server(options);
    std::string long_name = "ChatServer." + std::string(200, 'x');
    Bytes requests = RequestBytes()
                         .Add(long_name, 1, std::string("ann"))
                         .Add("ChatServer.GetHistory", 2, std::string())
                         .Take();
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(requests));
    bool closed = false;
    Bytes got = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    // The Response descriptor alone: the header's own message was too big.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), size_t{got[0]} + 1) << ToHex(got);
    base::Status end;
    EXPECT_THAT(DecodeResponses(got, &end), IsEmpty());
    EXPECT_EQ(end.text(), "unexpected EOF");
    EXPECT_THAT(ProtocolLogLines(server),
                ElementsAre("rpc: strm error encoding response: strm: encoder: message too big"));
  }
  {
    SCOPED_TRACE("body");
    RoomServer server(options);
    chat::MessageList ignored;
    ASSERT_TRUE(server.room().Join(std::string(150, 'a'), &ignored).ok());
    Bytes requests = RequestBytes().Add("ChatServer.GetHistory", 1, std::string()).Take();
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(requests));
    bool closed = false;
    Bytes got = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    // The header and the body's descriptors, but no body value.
    base::Status end;
    std::vector<DecodedResponse> r = DecodeResponses(got, &end);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.Seq, 1u);
    EXPECT_EQ(r[0].header.Error, "");
    EXPECT_EQ(r[0].body.text(), "unexpected EOF");
    EXPECT_THAT(ProtocolLogLines(server),
                ElementsAre("rpc: strm error encoding body: strm: encoder: message too big"));
  }
}

// The room served on one event loop that the test turns a round at a time (LoopHarness).
struct RoomOnOneLoop {
  explicit RoomOnOneLoop(ConnectionOptions options = {}, bool use_ring = true)
      : harness(Registry(), WithLog(options, &log.log()), use_ring) {}

  const ServiceRegistry& Registry() {
    (void)registry.AddService(&room);
    return registry;
  }
  static ConnectionOptions WithLog(ConnectionOptions options, Log* log) {
    options.log = log;
    return options;
  }
  uint64_t CallCount(const std::string& name) const {
    ResolvedMethod m;
    if (!registry.Resolve(name, &m).ok()) return 0;
    return m.method->CallCount.load();
  }

  testing::LogCapture log;
  chat::ChatServer room{log.log()};
  ServiceRegistry registry;
  LoopHarness harness;
};

// A peer that never reads its responses: the server keeps a bounded amount of output for it,
// stops reading its requests, and serves everyone else on its loop meanwhile; once the peer
// reads, the rest of its calls are answered. "Stops" is a loop with nothing left to do.
TEST(RoomConnectionTest, APeerThatDoesNotReadHoldsBoundedOutputAndDelaysNoOne) {
  ConnectionOptions options;
  options.max_unsent_bytes = size_t{1} << 20;
  RoomOnOneLoop server(options);
  chat::MessageList ignored;
  ASSERT_TRUE(server.room.Join("filler", &ignored).ok());
  bool stored = false;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(server.room.SendMessage({"filler", std::string(500, 'x'), {}}, &stored).ok());
  }
  const size_t kResponse = 100 * 530;   // a GetHistory reply, roughly
  constexpr uint64_t kRequests = 2000;  // far more output than the socket buffers take

  LoopHarness& h = server.harness;
  const int stalled = h.Connect();
  RequestBytes builder;
  for (uint64_t seq = 1; seq <= kRequests; ++seq) {
    builder.Add("ChatServer.GetHistory", seq, std::string());
  }
  ASSERT_TRUE(h.SendAll(stalled, builder.Take()));
  ::shutdown(stalled, SHUT_WR);
  ASSERT_TRUE(h.Settle());
  const uint64_t calls = server.CallCount("ChatServer.GetHistory");
  EXPECT_GT(calls * kResponse, options.max_unsent_bytes);
  // Most of the stalled peer's calls are not even run. The replies share the history's bytes, so
  // a held one costs the server a block for its header and its tail's cost, not its length: the
  // held replies stay within the bound, beside what the socket buffers take.
  constexpr size_t kHeldCost = base::kBufferSize + rpc::kTailCost;
  EXPECT_LT(calls, options.max_unsent_bytes / kHeldCost + (size_t{4} << 20) / kResponse + 1);
  EXPECT_LT(calls, kRequests);

  // Another client is served all the same.
  Bytes other = RequestBytes()
                    .Add("ChatServer.Join", 1, std::string("bob"))
                    .Add("ChatServer.Leave", 2, std::string("bob"))
                    .Take();
  const int second = h.Connect();
  Bytes got;
  ASSERT_TRUE(h.SendAll(second, other, &got));
  ::shutdown(second, SHUT_WR);
  ASSERT_TRUE(h.ReadToEnd(second, &got));
  std::vector<DecodedResponse> r = DecodeResponses(got);
  ASSERT_EQ(r.size(), 2u);
  for (const DecodedResponse& d : r) EXPECT_EQ(d.header.Error, "");
  EXPECT_EQ(server.CallCount("ChatServer.GetHistory"), calls);

  Bytes all;
  ASSERT_TRUE(h.ReadToEnd(stalled, &all));
  EXPECT_EQ(DecodeResponses(all).size(), kRequests);
  EXPECT_EQ(server.CallCount("ChatServer.GetHistory"), kRequests);
  EXPECT_EQ(h.open(), 0u);
}

// The lines the room's log must hold, in order, for `history`: one per join, message and leave,
// each join and leave line with the number of members right after that change.
std::vector<std::string> ExpectedLogLines(const std::vector<chat::Message>& history) {
  std::vector<std::string> lines;
  std::set<std::string> members;
  for (const chat::Message& m : history) {
    const std::string& c = m.Content;
    if (m.UserID == "SYSTEM" && c.starts_with("User [") && c.ends_with("] joined")) {
      members.insert(c.substr(6, c.size() - 6 - 8));
    } else if (m.UserID == "SYSTEM" && c.starts_with("User [") && c.ends_with("] left")) {
      members.erase(c.substr(6, c.size() - 6 - 6));
    } else {
      lines.push_back("Message from [" + m.UserID + "]: " + c);
      continue;
    }
    lines.push_back(c + ". Total clients: " + std::to_string(members.size()));
  }
  return lines;
}

// Several connections, on both loops, with many calls in flight each, send, join and leave at
// once: the log tells the room's story in the room's order, line for line.
TEST(RoomConnectionTest, TheLogFollowsTheHistoryWhateverTheConnections) {
  constexpr int kConnections = 6;  // the test server's connections alternate between two loops
  constexpr int kMessages = 2000;  // per connection
  constexpr int kChurnEvery = 400;
  constexpr int kRounds = 4;  // a fresh room each: a disorder need not show in every run
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RoomServer server;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<Bytes> requests;
    for (int k = 0; k < kConnections; ++k) {
      const std::string me = "u" + std::to_string(k);
      const std::string visitor = "v" + std::to_string(k);
      RequestBytes r;
      uint64_t seq = 1;
      r.Add("ChatServer.Join", seq++, me);
      for (int i = 0; i < kMessages; ++i) {
        r.Add("ChatServer.SendMessage", seq++, chat::Message{me, "m" + std::to_string(i), {}});
        if (i % kChurnEvery == kChurnEvery / 2) {
          r.Add("ChatServer.Join", seq++, visitor);
        } else if (i % kChurnEvery == kChurnEvery - 1) {
          r.Add("ChatServer.Leave", seq++, visitor);
        }
      }
      r.Add("ChatServer.Leave", seq++, me);
      requests.push_back(r.Take());
      clients.push_back(std::make_unique<RawClient>(server.port()));
    }
    // Every connection is open before any sends, so that their calls overlap.
    std::latch start(kConnections);
    std::vector<std::thread> threads;
    for (int k = 0; k < kConnections; ++k) {
      threads.emplace_back([&, k] {
        RawClient& client = *clients[k];
        // The answers (joins bring the whole history) are read while the requests go out.
        bool closed = false;
        std::thread reader([&] { client.ReadToEnd(&closed); });
        start.arrive_and_wait();
        EXPECT_TRUE(client.Send(requests[k]));
        client.ShutdownSend();
        reader.join();
        EXPECT_TRUE(closed);  // every call has answered, so every line is out
      });
    }
    for (std::thread& t : threads) t.join();

    std::vector<chat::Message> history;
    ASSERT_TRUE(chat::testing::GetHistory(server.room(), "", &history).ok());
    ASSERT_EQ(history.size(), size_t{kConnections} * (kMessages + 2 + 2 * kMessages / kChurnEvery));
    const std::vector<std::string> want = ExpectedLogLines(history);
    const std::vector<std::string> got = server.log_capture().Messages();
    ASSERT_EQ(got.size(), want.size());
    auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
    if (g != got.end()) {
      const size_t at = static_cast<size_t>(g - got.begin());
      ADD_FAILURE() << "log line " << at << " of " << got.size() << " is \"" << *g
                    << "\"; the history's entry there is \"" << *w << "\"";
    }
  }
}

// A call's log line is written before its answer leaves: whenever the client holds an answer,
// the log holds the call's line, whether the loop sends through its ring or by itself.
TEST(RoomConnectionTest, ACallsLineIsWrittenBeforeItsAnswerLeaves) {
  for (bool use_ring : {true, false}) {
    SCOPED_TRACE(use_ring ? "with the ring" : "without the ring");
    RoomServer server({}, "127.0.0.1", use_ring);
    constexpr uint64_t kSends = 30;
    RequestBytes requests;
    requests.Add("ChatServer.Join", 1, std::string("ann"));
    for (uint64_t seq = 2; seq <= kSends + 1; ++seq) {
      requests.Add("ChatServer.SendMessage", seq, chat::Message{"ann", std::to_string(seq), {}});
    }
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(requests.Take()));
    // Byte by byte, so that each answer is looked at as soon as it is whole.
    Bytes got;
    size_t answered = 0;
    while (answered < kSends + 1) {
      Bytes b = client.Read(1);
      ASSERT_EQ(b.size(), 1u);
      got.push_back(b[0]);
      std::vector<DecodedResponse> r = DecodeResponses(got);
      const size_t whole = r.empty() || r.back().body.ok() ? r.size() : r.size() - 1;
      if (whole == answered) continue;
      answered = whole;
      const std::vector<std::string> lines = server.log_capture().Messages();
      ASSERT_GE(lines.size(), answered) << "answer " << answered << " came before its line";
      EXPECT_EQ(lines[answered - 1], answered == 1
                                         ? "User [ann] joined. Total clients: 1"
                                         : "Message from [ann]: " + std::to_string(answered));
    }
  }
}

// The bytes of the first responses on a fresh connection of a process whose first reply is an
// error: the empty record takes the first id after Response, and the first list reply, empty
// here, still brings its three descriptors, numbered after it.
TEST(RoomConnectionWireTest, FirstReplyOfAProcessIsAnError) {
  if (!testing::InFreshProcess()) return;
  RoomServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(FromHex(
      "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65 4D "
      "65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00"
      "16 FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4E 6F 70 65 01 01 00"  // Nope, Seq 1
      "06 0C 00 03 61 6E 6E"
      "14 FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4E 6F 70 65 00"  // Nope, Seq 0
      "03 0C 00 00")));
  const std::string errors =
      "39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03 01 0D 53 65 72 76 69 63 65 "
      "4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00 "
      "3E FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4E 6F 70 65 01 01 01 26 72 70 63 3A 20 "
      "63 61 6E 27 74 20 66 69 6E 64 20 6D 65 74 68 6F 64 20 43 68 61 74 53 65 72 76 65 72 2E "
      "4E 6F 70 65 00 "
      "0A FF 81 03 01 02 FF 82 00 00 00 "  // the empty record, 65
      "03 FF 82 00 "
      "3C FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4E 6F 70 65 02 26 72 70 63 3A 20 63 61 "
      "6E 27 74 20 66 69 6E 64 20 6D 65 74 68 6F 64 20 43 68 61 74 53 65 72 76 65 72 2E 4E 6F "
      "70 65 00 "
      "03 FF 82 00";
  EXPECT_EQ(ToHex(client.Read(FromHex(errors).size())), errors);

  ASSERT_TRUE(client.Send(FromHex(
      "1C FF 80 01 15 43 68 61 74 53 65 72 76 65 72 2E 47 65 74 48 69 73 74 6F 72 79 01 03 00"
      "03 0C 00 00")));  // GetHistory, Seq 3
  const std::string history =
      "1C FF 80 01 15 43 68 61 74 53 65 72 76 65 72 2E 47 65 74 48 69 73 74 6F 72 79 01 03 00 "
      "0D FF 87 02 01 02 FF 88 00 01 FF 84 00 00 "  // the list, 68, of 66
      "3B FF 83 03 01 01 07 4D 65 73 73 61 67 65 01 FF 84 00 01 03 01 06 55 73 65 72 49 44 01 "
      "0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 01 09 54 69 6D 65 73 74 61 6D 70 01 FF 86 00 "
      "00 00 "                                               // Message, 66, with Timestamp 67
      "10 FF 85 05 01 01 04 54 69 6D 65 01 FF 86 00 00 00 "  // Time, 67
      "04 FF 88 00 00";                                      // the empty list
  EXPECT_EQ(ToHex(client.Read(FromHex(history).size())), history);

  client.ShutdownSend();
  bool closed = false;
  EXPECT_THAT(client.ReadToEnd(&closed), IsEmpty());
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace rpc
