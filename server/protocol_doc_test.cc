// Every byte sequence in doc/protocol.md, checked against the encoder, the decoder and a server:
// the byte blocks are parsed out of the document itself, so the document cannot drift from the
// code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chat/message/message.h"
#include "chat/rpc/header.h"
#include "chat/rpc/testing/fresh_process.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/server/testing/room_server.h"
#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"
#include "chat/stream/timestamp.h"

namespace rpc {
namespace {

using ::rpc::testing::Bytes;
using ::rpc::testing::FromHex;
using ::rpc::testing::RawClient;
using ::rpc::testing::RequestBytes;
using ::rpc::testing::ToHex;
using RoomServer = ::chat::testing::RoomServer;

struct Example {
  std::string value;
  Bytes bytes;
};

// The document's byte blocks: "```hex NAME" blocks by name, and the lines "VALUE : BYTES" of
// "```hex-examples KIND" blocks by kind; text after "#" is a comment.
struct Doc {
  std::map<std::string, Bytes> blocks;
  std::map<std::string, std::vector<Example>> examples;
  std::vector<std::string> inline_sequences;  // `XX YY ...` spans of two bytes or more
};

const Doc& ProtocolDoc() {
  static const Doc doc = [] {
    Doc d;
    std::ifstream in(CHAT_SOURCE_DIR "/doc/protocol.md");
    EXPECT_TRUE(in.good()) << "doc/protocol.md not found";
    std::string line;
    std::string kind, name;
    bool in_block = false;
    const std::regex inline_hex("`([0-9A-F]{2}(?: [0-9A-F]{2})+)`");
    while (std::getline(in, line)) {
      if (line.starts_with("```")) {
        if (in_block) {
          in_block = false;
          continue;
        }
        in_block = true;
        std::istringstream info(line.substr(3));
        kind.clear();
        name.clear();
        info >> kind >> name;
        continue;
      }
      if (!in_block) {
        for (std::sregex_iterator it(line.begin(), line.end(), inline_hex), end; it != end; ++it) {
          d.inline_sequences.push_back((*it)[1]);
        }
        continue;
      }
      std::string text = line.substr(0, line.find('#'));
      if (kind == "hex") {
        Bytes b = FromHex(text);
        d.blocks[name].insert(d.blocks[name].end(), b.begin(), b.end());
      } else if (kind == "hex-examples" && text.find(':') != std::string::npos) {
        std::string value = text.substr(0, text.find(':'));
        value.erase(value.find_last_not_of(' ') + 1);
        d.examples[name].push_back({value, FromHex(text.substr(text.find(':') + 1))});
      }
    }
    return d;
  }();
  return doc;
}

const Bytes& Block(const std::string& name) {
  auto it = ProtocolDoc().blocks.find(name);
  EXPECT_NE(it, ProtocolDoc().blocks.end()) << "no block " << name;
  static const Bytes kNone;
  return it == ProtocolDoc().blocks.end() ? kNone : it->second;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The value message that the encoder writes for `v` at the top level.
template <class T>
Bytes EncodeValue(const T& v) {
  RequestBytes b;
  b.Value(v);
  return b.Take();
}

template <class T>
T DecodeValue(const Bytes& message) {
  class Source : public stream::ByteSource {
   public:
    explicit Source(const Bytes& b) : b_(b) {}
    asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t> buf) override {
      if (pos_ == b_.size()) co_return stream::ReadResult{0, base::EofStatus()};
      size_t n = std::min(buf.size(), b_.size() - pos_);
      std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
      pos_ += n;
      co_return stream::ReadResult{n, base::Status()};
    }

   private:
    const Bytes& b_;
    size_t pos_ = 0;
  } source(message);
  stream::StreamDecoder decoder(&source);
  T value{};
  asio::io_context io;
  base::Status status;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { status = co_await decoder.ReadValue(&value); },
      asio::detached);
  io.run();
  EXPECT_TRUE(status.ok()) << status.text();
  return value;
}

// A top-level value of a basic kind is its id, the single-field delta 00, and its form.
Bytes TopLevel(uint8_t id_byte, const Bytes& form) {
  Bytes payload = Concat({{id_byte, 0x00}, form});
  return Concat({{static_cast<uint8_t>(payload.size())}, payload});
}

TEST(ProtocolDocTest, IntegerAndFloatExamples) {
  const Doc& doc = ProtocolDoc();
  ASSERT_EQ(doc.examples.count("unsigned"), 1u);
  for (const Example& e : doc.examples.at("unsigned")) {
    SCOPED_TRACE("unsigned " + e.value);
    uint64_t v = std::stoull(e.value);
    EXPECT_EQ(ToHex(EncodeValue(v)), ToHex(TopLevel(0x06, e.bytes)));
    EXPECT_EQ(DecodeValue<uint64_t>(TopLevel(0x06, e.bytes)), v);
  }
  ASSERT_EQ(doc.examples.count("signed"), 1u);
  for (const Example& e : doc.examples.at("signed")) {
    SCOPED_TRACE("signed " + e.value);
    int64_t v = std::stoll(e.value);
    EXPECT_EQ(ToHex(EncodeValue(v)), ToHex(TopLevel(0x04, e.bytes)));
    EXPECT_EQ(DecodeValue<int64_t>(TopLevel(0x04, e.bytes)), v);
  }
  ASSERT_EQ(doc.examples.count("float"), 1u);
  for (const Example& e : doc.examples.at("float")) {
    SCOPED_TRACE("float " + e.value);
    double v = std::stod(e.value);
    EXPECT_EQ(ToHex(EncodeValue(v)), ToHex(TopLevel(0x08, e.bytes)));
    EXPECT_EQ(DecodeValue<double>(TopLevel(0x08, e.bytes)), v);
  }
}

TEST(ProtocolDocTest, TimestampExample) {
  // 2025-01-15 10:30:00.25 at +01:00.
  stream::Timestamp t =
      stream::Timestamp::FromUnix(1736933400, 250'000'000, stream::Zone::Fixed(3600));
  std::string encoded;
  ASSERT_TRUE(stream::EncodeTimestamp(t, &encoded).ok());
  EXPECT_EQ(ToHex(Bytes(encoded.begin(), encoded.end())), ToHex(Block("timestamp-example")));
  stream::Timestamp decoded;
  ASSERT_TRUE(stream::DecodeTimestamp(Block("timestamp-example"), &decoded).ok());
  EXPECT_EQ(decoded.UnixSeconds(), 1736933400);
  EXPECT_EQ(decoded.nanos, 250'000'000);
  EXPECT_EQ(decoded.Offset(), 3600);
}

// Byte sequences quoted inside the prose, each with what it stands for.
TEST(ProtocolDocTest, InlineSequences) {
  const std::map<std::string, std::function<Bytes()>> kChecks = {
      {"FF 80",  // the signed integer 64, as the id 64
       [] {
         Bytes v = EncodeValue(int64_t{64});
         return Bytes(v.begin() + 3, v.end());
       }},
      {"FF FF",
       [] {
         std::string s;
         EXPECT_TRUE(
             stream::EncodeTimestamp(stream::Timestamp::FromUnix(0, 0, stream::Zone::Utc()), &s)
                 .ok());
         return Bytes(s.end() - 2, s.end());
       }},
      {"06 0C 00 03 61 6E 6E", [] { return EncodeValue(std::string("ann")); }},
      {"03 02 00 01", [] { return EncodeValue(true); }},
  };
  for (const std::string& seq : ProtocolDoc().inline_sequences) {
    SCOPED_TRACE(seq);
    auto it = kChecks.find(seq);
    ASSERT_NE(it, kChecks.end()) << "a byte sequence in the prose that no test checks";
    EXPECT_EQ(ToHex(it->second()), seq);
  }
}

// What a client that numbers its own types from 64, in the order of its first calls, writes.
TEST(ProtocolDocTest, ClientBytesOfTheFirstSession) {
  if (!testing::InFreshProcess()) return;
  RequestBytes client;
  client.Add("ChatServer.Join", 1, std::string("ann"));
  EXPECT_EQ(ToHex(client.Take()),
            ToHex(Concat({Block("request-descriptor"), Block("join-request")})));
  client.Add("ChatServer.SendMessage", 2, chat::Message{"ann", "hello", {}});
  EXPECT_EQ(ToHex(client.Take()), ToHex(Block("send-request")));
  client.Add("ChatServer.GetMessages", 3, std::string("bob"));
  EXPECT_EQ(ToHex(client.Take()), ToHex(Block("get-messages-request")));
}

// The server's side of the first session, in a freshly started server.
TEST(ProtocolDocTest, ServerBytesOfTheFirstSession) {
  if (!testing::InFreshProcess()) return;
  RoomServer server;
  RawClient client(server.port());

  ASSERT_TRUE(client.Send(Concat({Block("request-descriptor"), Block("join-request")})));
  Bytes want = Concat({Block("response-descriptor"), Block("join-response")});
  Bytes got = client.Read(want.size());
  // The timestamp is the server's clock: mask the example's 15 bytes in both.
  const Bytes& ts = Block("timestamp-example");
  auto at = std::search(want.begin(), want.end(), ts.begin(), ts.end());
  ASSERT_NE(at, want.end()) << "the Join reply shows the example timestamp";
  size_t offset = static_cast<size_t>(at - want.begin());
  ASSERT_EQ(got.size(), want.size());
  stream::Timestamp stamp;
  EXPECT_TRUE(stream::DecodeTimestamp(std::span(got).subspan(offset, ts.size()), &stamp).ok());
  std::fill_n(got.begin() + static_cast<ptrdiff_t>(offset), ts.size(), 0);
  std::fill_n(want.begin() + static_cast<ptrdiff_t>(offset), ts.size(), 0);
  EXPECT_EQ(ToHex(got), ToHex(want));

  ASSERT_TRUE(client.Send(Block("send-request")));
  EXPECT_EQ(ToHex(client.Read(Block("send-response").size())), ToHex(Block("send-response")));
  ASSERT_TRUE(client.Send(Block("get-messages-request")));
  EXPECT_EQ(ToHex(client.Read(Block("get-messages-response").size())),
            ToHex(Block("get-messages-response")));

  // A second connection is told the same descriptors, with the same ids.
  RawClient second(server.port());
  ASSERT_TRUE(second.Send(Concat({Block("request-descriptor"), Block("join-request")})));
  // Everything before the list value, which begins 34 bytes before its timestamp (length,
  // id, 00, count, UserID, Content, Timestamp's delta and count).
  const size_t list_start = offset - 34;
  EXPECT_EQ(ToHex(second.Read(list_start)),
            ToHex(Bytes(want.begin(), want.begin() + static_cast<ptrdiff_t>(list_start))));
}

}  // namespace
}  // namespace rpc
