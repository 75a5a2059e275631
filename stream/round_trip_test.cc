// Whole streams of every local type, through the encoder and back: what is read and written again
// gives the same bytes, and a stream cut anywhere fails cleanly with the end-of-stream texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"
#include "chat/stream/testing/hex.h"
#include "chat/stream/testing/memory_source.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/timestamp.h"
#include "chat/stream/type_registry.h"

namespace stream {
namespace {

using testing::EmptyReply;
using testing::Inner;
using testing::MemorySource;
using testing::Message;
using testing::MessageList;
using testing::Node;
using testing::Request;
using testing::Response;
using testing::RunAwaitable;
using testing::Sample;

// Keeps every byte the encoder writes, in order.
class ByteSink : public Destination {
 public:
  base::Status Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return base::Status();
  }
  std::vector<uint8_t> bytes;
};

// How the bytes reach the decoder.
enum class Feed {
  kWhole,     // one read gives all
  kByteWise,  // one byte per read, each read suspending
  kBuffered,  // put into the read buffer first and read with ReadValueNow, as a connection does
};

// One local type: how to write a value of it, and how to read one and, when `again` is given,
// write what was read there.
struct Case {
  std::string name;
  std::function<base::Status(StreamEncoder&)> write;
  std::function<base::Status(StreamDecoder&, Feed, StreamEncoder* again)> read;
};

template <class T, class Make>
Case Of(std::string name, Make make) {
  return {std::move(name), [make](StreamEncoder& e) { return e.WriteValue(make()); },
          [](StreamDecoder& d, Feed feed, StreamEncoder* again) {
            T v{};
            base::Status s;
            if (feed != Feed::kBuffered || d.ReadValueNow(&v, &s) != StreamDecoder::Now::kDone) {
              s = RunAwaitable(d.ReadValue(&v));
            }
            if (s.ok() && again) s = again->WriteValue(v);
            return s;
          }};
}

const Timestamp kHalfPastEpoch{kUnixToInternal, 500'000'000, Zone::Fixed(3600)};

Message ChatLine(const char* user, const char* text) { return Message{user, text, kHalfPastEpoch}; }

std::vector<Case> Cases() {
  return {
      Of<bool>("bool", [] { return true; }),
      Of<int8_t>("int8", [] { return int8_t{-128}; }),
      Of<int64_t>("int64", [] { return int64_t{-129}; }),
      Of<uint16_t>("uint16", [] { return uint16_t{1000}; }),
      Of<uint64_t>("uint64", [] { return std::numeric_limits<uint64_t>::max(); }),
      Of<float>("float", [] { return 17.0f; }),
      Of<double>("double", [] { return -1.0 / 3; }),
      Of<std::complex<double>>("complex128", [] { return std::complex<double>(1, -2.5); }),
      Of<std::string>("text", [] { return std::string("h\xC3\xA9llo"); }),
      Of<std::string>("long text", [] { return std::string(300, 'x'); }),
      Of<std::vector<uint8_t>>("bytes",
                               [] {
                                 return std::vector<uint8_t>{0, 1, 200, 255};
                               }),
      Of<std::unique_ptr<std::string>>("reference",
                                       [] { return std::make_unique<std::string>("a"); }),
      Of<std::vector<int32_t>>("list",
                               [] {
                                 return std::vector<int32_t>{1, -70000, 0};
                               }),
      Of<std::array<uint8_t, 3>>("array",
                                 [] {
                                   return std::array<uint8_t, 3>{7, 0, 9};
                                 }),
      Of<std::map<std::string, int64_t>>(
          "map",
          [] {
            return std::map<std::string, int64_t>{{"a", 1}, {"bb", -2}};
          }),
      Of<Timestamp>("timestamp", [] { return kHalfPastEpoch; }),
      Of<Request>("request header",
                  [] {
                    return Request{"ChatServer.SendMessage", 300};
                  }),
      Of<Response>("response header",
                   [] {
                     return Response{"ChatServer.Join", 2, "no room"};
                   }),
      Of<EmptyReply>("empty reply", [] { return EmptyReply{}; }),
      Of<Message>("message", [] { return ChatLine("alice", "hi"); }),
      Of<MessageList>("message list",
                      [] {
                        return MessageList{ChatLine("alice", "hi"), ChatLine("bob", "")};
                      }),
      Of<Sample>("a field of every kind",
                 [] {
                   Sample s;
                   s.Bool = true;
                   s.I8 = -1;
                   s.I16 = 300;
                   s.I32 = -70000;
                   s.I64 = int64_t{1} << 40;
                   s.U8 = 255;
                   s.U16 = 65535;
                   s.U32 = 1u << 31;
                   s.U64 = ~uint64_t{0};
                   s.F32 = 0.5f;
                   s.F64 = 1e300;
                   s.C64 = {1, 2};
                   s.C128 = {-3, 4};
                   s.Text = "text";
                   s.Bytes = {1, 2, 3};
                   s.List = {5, -6};
                   s.Array = {1, 2, 3};
                   s.Map = {{"k", 9}};
                   s.Small = {{-1, 200}};
                   s.Ptr = std::make_unique<Inner>(Inner{4, "in"});
                   s.Nested = Inner{-5, "nest"};
                   s.Records = {Inner{1, "r"}, Inner{}};
                   return s;
                 }),
      Of<Node>("a record that contains itself",
               [] {
                 Node n;
                 n.Name = "root";
                 n.Children.push_back(Node{"leaf", {}, nullptr});
                 n.Next = std::make_unique<Node>(Node{"next", {}, nullptr});
                 return n;
               }),
  };
}

// The value written twice on one stream (the second time without descriptors), and where each
// copy ends.
struct Stream {
  std::vector<uint8_t> bytes;
  size_t first_end = 0;
};

Stream Encode(const Case& c) {
  TypeRegistry registry;
  ByteSink sink;
  StreamEncoder enc(&sink, &registry);
  EXPECT_TRUE(c.write(enc).ok());
  const size_t first_end = sink.bytes.size();
  EXPECT_TRUE(c.write(enc).ok());
  return {std::move(sink.bytes), first_end};
}

// Reads the two values from the first `k` bytes of the stream, on a fresh decoder, and gives the
// error texts of the reads made (a read after a failed one is not made).
std::vector<std::string> ReadCut(const Case& c, const Stream& s, size_t k, Feed feed,
                                 StreamEncoder* again = nullptr) {
  std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(k));
  size_t buffered = 0;
  MemorySource source({}, feed == Feed::kByteWise ? 1 : std::numeric_limits<size_t>::max(),
                      /*yield=*/feed == Feed::kByteWise);
  StreamDecoder dec(&source);
  if (feed == Feed::kBuffered) {
    const std::span<uint8_t> space = dec.Space();
    buffered = std::min(space.size(), bytes.size());
    std::copy_n(bytes.begin(), buffered, space.begin());
    dec.Add(buffered);
  }
  source.Append(
      std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(buffered), bytes.end()));
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    const base::Status st = c.read(dec, feed, again);
    EXPECT_EQ(base::IsEof(st), st.text() == base::kEofText) << st.text();
    texts.push_back(st.text());
    if (!st.ok()) break;
  }
  return texts;
}

constexpr Feed kFeeds[] = {Feed::kWhole, Feed::kByteWise, Feed::kBuffered};

TEST(RoundTripTest, WritingWhatWasReadGivesTheSameBytes) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Stream s = Encode(c);
    for (Feed feed : kFeeds) {
      SCOPED_TRACE(static_cast<int>(feed));
      TypeRegistry registry;
      ByteSink sink;
      StreamEncoder again(&sink, &registry);
      EXPECT_EQ(ReadCut(c, s, s.bytes.size(), feed, &again), (std::vector<std::string>{"", ""}));
      EXPECT_EQ(Hex(sink.bytes), Hex(s.bytes));
    }
  }
}

// Cut at the start of a value the stream ends cleanly; cut anywhere else, inside a descriptor,
// between a descriptor and its value, or inside a length or a body, it ends unexpectedly.
TEST(RoundTripTest, EveryCutOfAStreamFailsCleanly) {
  const std::string eof(base::kEofText);
  const std::string unexpected(kUnexpectedEofText);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Stream s = Encode(c);
    for (Feed feed : kFeeds) {
      SCOPED_TRACE(static_cast<int>(feed));
      for (size_t k = 0; k < s.bytes.size(); ++k) {
        SCOPED_TRACE(k);
        std::vector<std::string> want;
        if (k == 0) {
          want = {eof};
        } else if (k < s.first_end) {
          want = {unexpected};
        } else if (k == s.first_end) {
          want = {"", eof};
        } else {
          want = {"", unexpected};
        }
        ASSERT_EQ(ReadCut(c, s, k, feed), want);
      }
    }
  }
}

}  // namespace
}  // namespace stream
