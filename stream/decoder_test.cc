/*
 * Runs StreamDecoder over hand-built byte streams and compares the exact error text and the
 * decoded value of its calls. In the table tests a Case pairs a stream with calls; RunCases
 * repeats it on a fresh connection for each chunk size, and RunCalls makes the calls in order, so
 * a later call also checks the state that an earlier one left. Other tests drive a decoder
 * directly, some through sources that watch it: LongBody records the largest buffer offered, and
 * PoolWatch checks that the read buffer went back to the pool. The last test reads on several
 * threads at once.
 */
#include "chat/stream/decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "chat/base/buffer_pool.h"
#include "chat/stream/readers.h"
#include "chat/stream/testing/memory_source.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/testing/test_connection.h"
#include "chat/stream/testing/wire_builder.h"

namespace stream {
namespace {

using testing::Cat;
using testing::HexBytes;
using testing::MemorySource;
using testing::Msg;
using testing::Request;
using testing::RunAwaitable;
using testing::StructDesc;
using testing::TestConnection;
using testing::Wire;

// As a chunk size this sets no limit of its own: a read then gives as much as the buffer takes or
// the stream still has.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

// The client's header descriptor, id 64, as a client that numbers like the server sends it.
const std::vector<uint8_t> kRequestDescriptor = HexBytes(
    "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 "
    "74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00");
// A header value with id 64: ServiceMethod "ChatServer.Join", Seq 1.
const std::vector<uint8_t> kJoinHeader =
    Cat({HexBytes("16 FF 80 01"), Wire().Str("ChatServer.Join").bytes(), HexBytes("01 01 00")});
// The argument "alice": length 8, type id 6, delta 0, the text.
const std::vector<uint8_t> kAlice = HexBytes("08 0C 00 05 61 6C 69 63 65");

// A whole message for a text value. For "bob" the body is 0C (id 6), 00 (delta), 03 and three
// letters, so the message is 06 0C 00 03 62 6F 62.
std::vector<uint8_t> Text(std::string_view s) { return Msg(Wire().Int(6).Uint(0).Str(s)); }

// The first three pick the local type that the value is read into, whatever type the stream holds;
// a mismatch between the two is a case of its own. kSkip has no target, so only its status is
// checked.
enum class Op { kText, kRequest, kMessage, kSkip };

// One call on the decoder and what it must give.
struct Call {
  Op op;
  // Compared with the whole status text, so "strm: " must be written out where the decoder makes a
  // stream error and left off where it makes a plain one.
  std::string error = {};  // empty: success
  std::string text = {};   // kText: the text; kRequest: ServiceMethod; kMessage: UserID
  uint64_t seq = 0;        // kRequest
};

struct Case {
  const char* name;
  std::vector<uint8_t> stream;
  // Made in order on one decoder: descriptors recorded by one call serve the later ones, and a
  // failed call is followed by a read from the next message.
  std::vector<Call> calls;
};

void RunCalls(TestConnection& c, const std::vector<Call>& calls) {
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const Call& call = calls[i];
    // The targets are new for each call, so a value left from an earlier call cannot pass for one
    // that was just read.
    base::Status s;
    std::string text;
    Request req;
    testing::Message msg;
    switch (call.op) {
      case Op::kText:
        s = c.Read(&text);
        break;
      case Op::kRequest:
        s = c.Read(&req);
        text = req.ServiceMethod;
        break;
      case Op::kMessage:
        s = c.Read(&msg);
        text = msg.UserID;
        break;
      case Op::kSkip:
        s = c.Skip();
        break;
    }
    EXPECT_EQ(s.text(), call.error);
    // After a failure the target may be partly filled, so its contents are compared only on
    // success.
    if (s.ok() && call.op != Op::kSkip) {
      EXPECT_EQ(text, call.text);
      if (call.op == Op::kRequest) {
        EXPECT_EQ(req.Seq, call.seq);
      }
    }
  }
}

// Every case runs with the stream handed out whole, one byte at a time (each read suspending),
// and in chunks of 5 bytes: the results are the same. Long streams may take larger chunks.
void RunCases(const std::vector<Case>& cases,
              std::vector<size_t> chunks = {kWhole, size_t{1}, size_t{5}}) {
  for (const Case& k : cases) {
    for (size_t chunk : chunks) {
      SCOPED_TRACE(std::string(k.name) + ", chunk " + std::to_string(chunk));
      // The decoder must be new for each chunk size: one that had already recorded id 64 would
      // refuse the same descriptor as a duplicate. With chunk 1 a length of several bytes arrives
      // in pieces, which takes ReadMessage through the loop that gathers it in `head`.
      TestConnection c(k.stream, chunk, /*yield=*/chunk == 1);
      RunCalls(c, k.calls);
    }
  }
}

// A first byte below 80 is the number itself; otherwise 256 minus that byte is the count of bytes
// that follow, at most eight. So F8 announces eight bytes, and F7 (nine) and 80 (128) are refused
// from the first byte alone. FE 01 announces two bytes and has one, which is an unexpected end.
// The length 2^33 is well formed but one past the largest accepted, hence its different text.
TEST(StreamDecoderTest, Framing) {
  // "EOF" is expected where the stream ends before a message starts, and also for a message of
  // length 0, which has no type id to read. Once a length has begun, the same end reads
  // "unexpected EOF". In the case of 2^32 + 6, only the low 32 bits of the id count, which leaves
  // 6, the id of a text.
  RunCases({
      {"a text argument", kAlice, {{Op::kText, "", "alice"}}},
      {"bytes after a value are dropped",
       Cat({HexBytes("0A 0C 00 05 61 6C 69 63 65 01 02"), Text("bob")}),
       {{Op::kText, "", "alice"}, {Op::kText, "", "bob"}}},
      {"a length in nine bytes",
       Cat({HexBytes("F8 00 00 00 00 00 00 00 08"), HexBytes("0C 00 05"),
            Wire().Hex("61 6C 69 63 65").bytes()}),
       {{Op::kText, "", "alice"}}},
      {"a length of 2^33",
       HexBytes("F8 00 00 00 02 00 00 00 00"),
       {{Op::kText, "invalid message length"}}},
      {"a length byte 80",
       HexBytes("80"),
       {{Op::kText, "strm: encoded unsigned integer out of range"}}},
      {"a length byte F7",
       HexBytes("F7 00"),
       {{Op::kText, "strm: encoded unsigned integer out of range"}}},
      {"an empty message where a header is expected", HexBytes("00"), {{Op::kRequest, "EOF"}}},
      {"a clean end between requests", kAlice, {{Op::kText, "", "alice"}, {Op::kText, "EOF"}}},
      {"an empty stream", {}, {{Op::kRequest, "EOF"}, {Op::kSkip, "EOF"}}},
      {"an end inside a length", HexBytes("FE 01"), {{Op::kText, "unexpected EOF"}}},
      {"an end after a length's first byte", HexBytes("FF"), {{Op::kText, "unexpected EOF"}}},
      {"an end inside a body", HexBytes("08 0C 00"), {{Op::kText, "unexpected EOF"}}},
      {"an end before any byte of a body", HexBytes("08"), {{Op::kText, "unexpected EOF"}}},
      {"a type id of 2^32 + 6 is 6",
       Msg(Wire().Int((int64_t{1} << 32) + 6).Uint(0).Str("x")),
       {{Op::kText, "", "x"}}},
      {"a type id cut off by its message", HexBytes("02 FE 01"), {{Op::kText, "unexpected EOF"}}},
      {"a type id whose first byte is 80",
       HexBytes("01 80"),
       {{Op::kText, "strm: encoded unsigned integer out of range"}}},
  });
}

// Received fields are matched by name, so a peer may send Seq before ServiceMethod. A negative id
// announces a descriptor: -10 is written as (9 << 1) | 1 = 0x13, and ids below 64 cannot be
// described. The lowest 32-bit id stays negative when negated, so it is refused by the same rule.
// A record with no matching field is an error only if the received record has fields; an empty one
// leaves the target as it was.
TEST(StreamDecoderTest, Descriptors) {
  // Takes id 64 a second time with another shape. The call that meets it fails, but the message is
  // consumed and the first descriptor stays in force, so the header after it still decodes.
  const std::vector<uint8_t> other64 = Msg(StructDesc(64, "Other", {{"X", 2}}));
  // Where a failing value is sent twice, the second call must give the same text as the first: a
  // failure must not leave behind a reader that then behaves differently. A descriptor that cannot
  // be read leaves its id free, so a good one for 64 may follow.
  RunCases({
      {"the client's header descriptor",
       Cat({kRequestDescriptor, kJoinHeader, kJoinHeader}),
       {{Op::kRequest, "", "ChatServer.Join", 1}, {Op::kRequest, "", "ChatServer.Join", 1}}},
      {"a header without its final terminator",
       Cat({kRequestDescriptor, Msg(Wire().Hex("FF 80 01").Str("ChatServer.Join").Hex("01 01"))}),
       {{Op::kRequest, "", "ChatServer.Join", 1}}},
      {"fields described in another order",
       Cat({Msg(StructDesc(64, "Request", {{"Seq", 3}, {"ServiceMethod", 6}})),
            Msg(Wire().Int(64).Uint(1).Uint(7).Uint(1).Str("ChatServer.Leave").Uint(0))}),
       {{Op::kRequest, "", "ChatServer.Leave", 7}}},
      {"a stream that ends right after a descriptor",
       kRequestDescriptor,
       {{Op::kRequest, "unexpected EOF"}}},
      {"a second descriptor for 64",
       Cat({kRequestDescriptor, kJoinHeader, other64, kJoinHeader}),
       {{Op::kRequest, "", "ChatServer.Join", 1},
        {Op::kRequest, "strm: duplicate type received"},
        {Op::kRequest, "", "ChatServer.Join", 1}}},
      {"a descriptor for id 10 (byte 13)",
       Msg(StructDesc(10, "Request", {{"Seq", 3}})),
       {{Op::kRequest, "strm: duplicate type received"}}},
      {"a descriptor for the negated lowest id",
       Msg(Wire().Int(std::numeric_limits<int32_t>::min()).Uint(0)),
       {{Op::kSkip, "strm: duplicate type received"}}},
      {"bytes after a descriptor",
       Cat({Msg(Wire().Add(StructDesc(64, "Request", {{"ServiceMethod", 6}, {"Seq", 3}})).Uint(1)),
            kJoinHeader}),
       {{Op::kRequest, "extra data in buffer"}, {Op::kRequest, "", "ChatServer.Join", 1}}},
      {"a descriptor that cannot be read is not recorded",
       Cat({Msg(Wire().Int(-64).Uint(3).Uint(1).Uint(9)), kRequestDescriptor, kJoinHeader}),
       {{Op::kRequest, "strm: bad data: field numbers out of bounds"},
        {Op::kRequest, "", "ChatServer.Join", 1}}},
      {"no fields matched",
       Cat({Msg(StructDesc(65, "Message", {{"Text", 6}})),
            Msg(Wire().Int(65).Uint(1).Str("hi").Uint(0))}),
       {{Op::kMessage, "strm: type mismatch: no fields matched compiling decoder for Message"}}},
      {"a received record without fields",
       Cat({Msg(StructDesc(65, "Message", {})), Msg(Wire().Int(65).Uint(0))}),
       {{Op::kMessage, "", ""}}},
      {"skipping an id never described",
       Cat({Msg(Wire().Int(1000).Uint(0)), Msg(Wire().Int(1000).Uint(0))}),
       {{Op::kSkip, "strm: bad data: undefined type <nil>"},
        {Op::kSkip, "strm: bad data: undefined type <nil>"}}},
      {"a text field of an id never described",
       Cat({Msg(StructDesc(65, "Message", {{"UserID", 999}})), Msg(Wire().Int(65).Uint(0)),
            Msg(Wire().Int(65).Uint(0))}),
       {{Op::kMessage, "strm: wrong type (std::string) for received field Message.UserID"},
        {Op::kMessage, "strm: wrong type (std::string) for received field Message.UserID"}}},
      {"a skipped field of an id never described",
       Cat({Msg(StructDesc(65, "Message", {{"UserID", 6}, {"Extra", 999}})),
            Msg(Wire().Int(65).Uint(1).Str("ann").Uint(0))}),
       {{Op::kMessage, "strm: bad data: undefined type <nil>"}}},
      {"a record target and an id never described",
       Msg(Wire().Int(1000).Uint(0)),
       {{Op::kRequest, "strm: unknown type id or corrupted data"}}},
      {"a record target and a basic id",
       Text("x"),
       {{Op::kRequest,
         "strm: type mismatch in decoder: want struct type rpc::Request; got "
         "non-struct"}}},
  });
}

// `count` list descriptors, ids from `first` on.
std::vector<uint8_t> Lists(size_t count, TypeId first = 1000) {
  // Each descriptor adds one received type, a list of texts (element id 6). The ids run on from
  // `first`, and a second call for the same stream needs a range of its own, since a repeated id
  // is refused as a duplicate.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> d = Msg(testing::SliceDesc(first + static_cast<TypeId>(i), 6));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// A record descriptor for `id` whose value (what follows the id) is exactly `bytes` long, made
// so by the length of its name.
std::vector<uint8_t> DescriptorOfSize(TypeId id, size_t bytes) {
  // The bound counts what follows the id, so the id's own bytes are measured here and taken off
  // below.
  const size_t id_bytes = Wire().Int(-id).size();
  // The search starts 32 bytes short of the goal, which must cover everything in the descriptor
  // except the name. It tries lengths in turn because the total does not grow evenly: from 127 to
  // 128 letters the length prefix itself grows from one byte to two, so the total rises by two and
  // one size is passed over.
  for (size_t name = bytes > 32 ? bytes - 32 : 0; name < bytes; ++name) {
    const Wire w = StructDesc(id, std::string(name, 'n'), {});
    if (w.size() - id_bytes == bytes) return Msg(w);
  }
  // Reached when the size was passed over or is smaller than the fixed part of a descriptor. The
  // test is marked failed here, since the empty result would otherwise only make the stream
  // shorter than its case claims.
  ADD_FAILURE() << "no descriptor of " << bytes << " bytes";
  return {};
}

// Descriptors for ids 2000 on whose values add up to exactly `total` bytes.
std::vector<uint8_t> DescriptorBytes(size_t total) {
  std::vector<uint8_t> out;
  for (TypeId id = 2000; total > 0; ++id) {
    // A total of 130000 becomes 60000, 60000 and 10000 for ids 2000 to 2002. Much smaller parts
    // would need more descriptors and could meet the bound on types before the bound on bytes.
    const size_t part = std::min<size_t>(total, 60000);
    const std::vector<uint8_t> d = DescriptorOfSize(id, part);
    out.insert(out.end(), d.begin(), d.end());
    total -= part;
  }
  return out;
}

TEST(StreamDecoderTest, WhatOneStreamMayDescribeIsBounded) {
  const std::string too_many(kTooManyTypesText);
  const std::string too_large(kTypesTooLargeText);
  // The header descriptor (id 64, 45 bytes of value) is one of the types and of the bytes.
  const size_t n = kMaxReceivedTypes;
  // 45 is the header descriptor's length byte 2E, which is 46, less the one byte 7F that holds its
  // id. A change to kRequestDescriptor must be followed here, or the edge cases no longer sit on
  // the edge.
  const size_t bytes = kMaxReceivedTypeBytes - 45;
  // Past a bound, every later call fails the same way: nothing more is read.
  const std::vector<Call> refused = {
      {Op::kRequest, too_many}, {Op::kRequest, too_many}, {Op::kText, too_many}};
  // The kSkip call checks that SkipValue refuses an overrun decoder just as ReadValue does.
  const std::vector<Call> refused_large = {
      {Op::kRequest, too_large}, {Op::kSkip, too_large}, {Op::kText, too_large}};
  const std::vector<Call> served = {{Op::kRequest, "", "ChatServer.Join", 1},
                                    {Op::kText, "", "alice"}};
  // With the header descriptor counted, n - 2 lists make n - 1 types and n - 1 lists make exactly
  // n, which is still served. One list more makes n + 1 and is refused, and the header and text
  // behind it are never reached. Byte by byte these long streams would be slow, so larger chunks
  // are used.
  RunCases(
      {
          {"types: one under the bound",
           Cat({Lists(n - 2), kRequestDescriptor, kJoinHeader, kAlice}), served},
          {"types: at the bound", Cat({Lists(n - 1), kRequestDescriptor, kJoinHeader, kAlice}),
           served},
          {"types: one over the bound",
           Cat({Lists(n - 1), kRequestDescriptor, Lists(1, 100000), kJoinHeader, kAlice}), refused},
          {"types: one over, a descriptor among the values",
           Cat({kRequestDescriptor, kJoinHeader, Lists(n), kJoinHeader, kAlice}),
           {{Op::kRequest, "", "ChatServer.Join", 1},
            {Op::kRequest, too_many},
            {Op::kText, too_many}}},
          {"bytes: one under the bound",
           Cat({kRequestDescriptor, DescriptorBytes(bytes - 1), kJoinHeader, kAlice}), served},
          {"bytes: at the bound",
           Cat({kRequestDescriptor, DescriptorBytes(bytes), kJoinHeader, kAlice}), served},
          {"bytes: one over the bound",
           Cat({kRequestDescriptor, DescriptorBytes(bytes + 1), kJoinHeader, kAlice}),
           refused_large},
      },
      {kWhole, size_t{7}, size_t{4096}});
}

// Each limit that a client meets, read at its edge and refused with its own text just past it,
// with the stream's bounds on what one connection may describe in force.
TEST(StreamDecoderTest, LimitsAreReadAtTheirEdgesAndRefusedPastThem) {
  // The one list the server fills: a descriptor's fields, of this many bytes each.
  const uint64_t field_size = TypeOf<FieldDescriptor>().size;
  // Rounded down, so this count times the element size is at most 2^33 and one element more
  // exceeds it. With elements of 64 bytes, for example, it would be 2^27. Taking the size from
  // TypeOf keeps the edge right when the struct changes.
  const uint64_t most_fields = (uint64_t{1} << 33) / field_size;
  // The message stops right after the count, so `n` is only a claim. A count within the limit then
  // fails for want of input, a larger one for its size, and the two texts show which check refused
  // it.
  const auto fields_claimed = [](uint64_t n) {
    return Msg(Wire().Int(-65).Uint(3).Uint(1).Add(testing::Header("M", 65)).Uint(1).Uint(n));
  };
  // A list of itself, `levels` deep.
  const auto nested_lists = [](int levels) {
    // For three levels the bytes after the id are 0, 1, 1, 0: the delta, a list holding one list,
    // which holds one list, which is empty.
    Wire w;
    w.Int(2000).Uint(0);
    for (int i = 1; i < levels; ++i) w.Uint(1);
    return Cat({Msg(testing::SliceDesc(2000, 2000)), Msg(w.Uint(0))});
  };
  // The cases come in pairs, at a limit and one past it. An accepted length of 2^33 - 1 still
  // fails, but as an unexpected end after the eight bytes that came; 2^33 is refused before the
  // body is looked at. Likewise a text of 5 fits the five bytes left in its message, and one of 6
  // does not.
  RunCases(
      {
          {"skip steps built 10,000 deep",
           testing::MessageWithChain(65, kMaxSkipDepth, "ann"),
           {{Op::kMessage, "", "ann"}}},
          {"skip steps built 10,001 deep",
           testing::MessageWithChain(65, kMaxSkipDepth + 1, "ann"),
           {{Op::kMessage, "invalid nesting depth"}}},
          {"a message length of 2^33 - 1: taken, its body awaited",
           HexBytes("F8 00 00 00 01 FF FF FF FF 0C 00 05 61 6C 69 63 65"),
           {{Op::kText, "unexpected EOF"}}},
          {"a message length of 2^33",
           HexBytes("F8 00 00 00 02 00 00 00 00 0C 00 05 61 6C 69 63 65"),
           {{Op::kText, "invalid message length"}}},
          {"a list count of 2^33 bytes of elements: taken, its elements awaited",
           fields_claimed(most_fields),
           {{Op::kSkip, "strm: decoding array or slice: length exceeds input size (" +
                            std::to_string(most_fields) + " elements)"}}},
          {"a list count past 2^33 bytes of elements",
           fields_claimed(most_fields + 1),
           {{Op::kSkip,
             "strm: stream::FieldDescriptor slice too big: " + std::to_string(most_fields + 1) +
                 " elements of " + std::to_string(field_size) + " bytes"}}},
          {"a text as long as the rest of its message",
           Msg(Wire().Int(6).Uint(0).Uint(5).Hex("61 6C 69 63 65")),
           {{Op::kText, "", "alice"}}},
          {"a text longer than the rest of its message",
           Msg(Wire().Int(6).Uint(0).Uint(6).Hex("61 6C 69 63 65")),
           {{Op::kText, "strm: bad std::string slice length: 6"}}},
          {"the largest Seq",
           Cat({kRequestDescriptor, Msg(Wire()
                                            .Int(64)
                                            .Uint(1)
                                            .Str("ChatServer.Join")
                                            .Uint(1)
                                            .Uint(~uint64_t{0})
                                            .Uint(0))}),
           {{Op::kRequest, "", "ChatServer.Join", ~uint64_t{0}}}},
          {"values nested to our bound", nested_lists(kMaxValueDepth), {{Op::kSkip, ""}}},
          {"values nested past our bound",
           nested_lists(kMaxValueDepth + 1),
           {{Op::kSkip, std::string(kTooDeepText)}}},
      },
      {kWhole, size_t{4096}});
}

TEST(StreamDecoderTest, AnOverrunDecoderLetsItsTablesGo) {
  // The header descriptor and kMaxReceivedTypes lists make one type too many, so the second read
  // meets the overrun after the first has succeeded.
  TestConnection c(Cat({kRequestDescriptor, kJoinHeader, Lists(kMaxReceivedTypes), kJoinHeader}));
  Request r;
  ASSERT_EQ(c.Read(&r).text(), "");
  EXPECT_EQ(c.Read(&r).text(), kTooManyTypesText);
  // EndRead drops the tables on an overrun, because later calls fail without using them.
  EXPECT_EQ(c.decoder().ReceivedCountForTesting(), 0u);
  EXPECT_TRUE(c.decoder().HeldMuch());  // its owner asks for the memory to go back
}

TEST(StreamDecoderTest, ConnectionFailuresPassThroughUnchanged) {
  // The four streams break off at different points: before a message, inside a length, inside a
  // body, and after a descriptor. At the last three a clean end would become "unexpected EOF";
  // another status must come through as it is.
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{}, HexBytes("FE"), HexBytes("08 0C"), kRequestDescriptor}) {
    SCOPED_TRACE(bytes.size());
    TestConnection c(bytes);
    c.source().set_end(base::Status::Error("read tcp: connection reset by peer"));
    Request r;
    EXPECT_EQ(c.Read(&r).text(), "read tcp: connection reset by peer");
  }
}

// A source of a long body: a length, then `size` bytes, then the end of the stream.
class LongBody : public ByteSource {
 public:
  LongBody(std::vector<uint8_t> head, size_t size) : head_(std::move(head)), left_(size) {}
  asio::awaitable<ReadResult> ReadSome(std::span<uint8_t> buf) override {
    // The size of the buffer offered shows how much room the decoder had set aside, whatever
    // number of bytes is then given.
    largest_ = std::max(largest_, buf.size());
    // A read that takes from the head never goes on into the body, so the decoder has just the
    // length in hand when it first makes room.
    if (!head_.empty()) {
      const size_t n = std::min(buf.size(), head_.size());
      std::copy_n(head_.begin(), n, buf.begin());
      head_.erase(head_.begin(), head_.begin() + n);
      co_return ReadResult{n, base::Status()};
    }
    // The end is reported with no bytes, after the last real ones have been delivered by an
    // earlier read.
    if (left_ == 0) co_return ReadResult{0, base::EofStatus()};
    const size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, uint8_t{0});
    left_ -= n;
    co_return ReadResult{n, base::Status()};
  }
  size_t largest() const { return largest_; }

 private:
  std::vector<uint8_t> head_;
  size_t left_;
  size_t largest_ = 0;
};

TEST(StreamDecoderTest, LongBodiesAreReadInPiecesAsTheyArrive) {
  // The longest valid length; only 25 MiB of its body ever come.
  LongBody src(HexBytes("F8 00 00 00 01 FF FF FF FF"), 25 << 20);
  StreamDecoder dec(&src);
  std::string s;
  // Room starts at 4096 bytes and doubles up to 16 MiB. From there half of what came is only 8
  // MiB, so it grows by the 10 MiB piece, and that is the largest request. The remaining 9 MiB
  // arrive, and the next read meets the end.
  EXPECT_EQ(RunAwaitable(dec.ReadValue(&s)).text(), "unexpected EOF");
  // No read asked for more room than one piece: memory followed the data.
  EXPECT_LE(src.largest(), size_t{10} << 20);
}

TEST(StreamDecoderTest, BodiesOfTenMebibytesAndMoreRead) {
  const size_t n = (size_t{10} << 20) + 3;
  Wire payload;
  // The six bytes besides the text are one for the id, one for the delta and four for the text's
  // length: a count byte and three bytes of number.
  payload.Int(6).Uint(0).Str(std::string(n - 6, 'x'));
  ASSERT_EQ(payload.size(), n);
  TestConnection c(Cat({Msg(payload), Text("next")}), 64 * 1024);
  std::string s;
  ASSERT_TRUE(c.Read(&s).ok());
  EXPECT_EQ(s.size(), n - 6);
  EXPECT_LE(c.source().max_request(), size_t{10} << 20);
  // Reading the message behind it shows that the long body took exactly its own bytes, however the
  // reads were cut.
  ASSERT_TRUE(c.Read(&s).ok());
  EXPECT_EQ(s, "next");
  // Still true after a small message: the body is freed at the end of each read, but the mark
  // stays.
  EXPECT_TRUE(c.decoder().HeldMuch());
}

TEST(StreamDecoderTest, AnAnnouncedLengthTakesNoRoomAhead) {
  // 8 GiB - 1 announced, 1000 bytes sent: no read asks for more room than the read buffer.
  LongBody src(HexBytes("F8 00 00 00 01 FF FF FF FF"), 1000);
  StreamDecoder dec(&src);
  std::string s;
  // The first read brings the nine bytes of the length. The body then gets room for 4096 bytes,
  // and 1000 arrive. The 3096 left are fewer than a read buffer, so the next read goes through
  // that buffer and finds the end.
  EXPECT_EQ(RunAwaitable(dec.ReadValue(&s)).text(), "unexpected EOF");
  EXPECT_LE(src.largest(), base::kBufferSize);
}

// With a pool, the read buffer is taken when bytes have come and given back when drained, so a
// decoder waiting for its next message holds none.
class PoolWatch : public MemorySource {
 public:
  PoolWatch(std::vector<uint8_t> bytes, base::BufferPool* pool)
      : MemorySource(std::move(bytes), 4), pool_(pool) {}
  asio::awaitable<void> WaitReadable() override {
    // The decoder's buffer, if it gave it back, is the one the pool hands out now.
    std::unique_ptr<base::BufferPool::Block> b = pool_->Acquire();
    // Before the first read there is no known buffer to compare with. Afterwards a different block
    // means that the decoder still holds its own, and the comparison adds one.
    if (seen_ != nullptr) held_while_waiting_ += b->bytes != seen_;
    // Returned before the decoder goes on, so that its next Acquire can get the same block and the
    // address in `seen_` stays valid for comparison.
    pool_->Release(std::move(b));
    ++waits_;
    co_return;
  }
  asio::awaitable<ReadResult> ReadSome(std::span<uint8_t> buf) override {
    // The first read is for a message length, which goes into the read buffer, so this address is
    // that buffer's. It is only compared, never read through.
    if (seen_ == nullptr) seen_ = buf.data();
    reads_in_buffer_ += buf.data() == seen_ && buf.size() == base::kBufferSize;
    return MemorySource::ReadSome(buf);
  }
  int held_while_waiting_ = 0;
  int waits_ = 0;
  int reads_in_buffer_ = 0;

 private:
  base::BufferPool* pool_;
  uint8_t* seen_ = nullptr;
};

TEST(StreamDecoderTest, AnIdleDecoderHoldsNoReadBuffer) {
  base::BufferPool pool(4);
  PoolWatch src(Cat({kRequestDescriptor, kJoinHeader, kAlice, kJoinHeader}), &pool);
  {
    // The inner scope ends the decoder before the source and the pool, which must both outlive it.
    StreamDecoder dec(&src, &pool);
    Request r;
    std::string s;
    EXPECT_TRUE(RunAwaitable(dec.ReadValue(&r)).ok());
    EXPECT_TRUE(RunAwaitable(dec.ReadValue(&s)).ok());
    EXPECT_TRUE(RunAwaitable(dec.ReadValue(&r)).ok());
    EXPECT_EQ(RunAwaitable(dec.ReadValue(&r)).text(), "EOF");
  }
  EXPECT_EQ(src.held_while_waiting_, 0);
  // The read that finds the end counts too, as Fill waits before it like before the others.
  EXPECT_EQ(src.waits_, src.reads_in_buffer_);  // a wait before every read into the buffer
  // The stream is 47 + 23 + 9 + 23 = 102 bytes, so chunks of four need at least 26 reads.
  EXPECT_GT(src.waits_, 20);                    // 4-byte chunks
}

TEST(StreamDecoderTest, AFailedCallLeavesOnlyThePosition) {
  // The length of 2^33 is consumed; its would-be body is not, and is read as the next messages.
  TestConnection c(Cat({HexBytes("F8 00 00 00 02 00 00 00 00"), kAlice}));
  std::string s;
  EXPECT_EQ(c.Read(&s).text(), "invalid message length");
  EXPECT_TRUE(c.Read(&s).ok());
  EXPECT_EQ(s, "alice");
  // The length was refused before room was made for a body.
  EXPECT_FALSE(c.decoder().HeldMuch());
}

TEST(StreamDecoderTest, ConnectionsOnSeveralThreadsShareDescriptors) {
  // Connections on several threads at once receive the same header descriptor, read calls,
  // and end; every third also describes a record of its own afterwards, and some describe id 64
  // differently. Each reads exactly what it was sent.
  const std::vector<uint8_t> other_request =
      Msg(StructDesc(64, "Request", {{"Seq", 3}, {"ServiceMethod", 6}}));
  const auto run = [&](int thread) {
    for (int i = 0; i < 40; ++i) {
      // On thread 0 this holds for i = 0, 5, 10 and so on, on thread 1 for i = 4, 9, 14. The
      // threads thus mix the two shapes of id 64, and a reader shared wrongly between them would
      // swap or lose fields.
      const bool different = (thread + i) % 5 == 0;
      std::vector<uint8_t> bytes = different ? other_request : kRequestDescriptor;
      const std::vector<uint8_t> header =
          different ? Msg(Wire().Int(64).Uint(1).Uint(7).Uint(1).Str("ChatServer.Join").Uint(0))
                    : kJoinHeader;
      bytes = Cat({bytes, header, kAlice, header, kAlice});
      if (i % 3 == 0) {
        // The id depends on the thread, so connections that began with the same descriptor go on
        // to differ. The record is called "Extra" but still fills a Request, since its field name
        // matches.
        bytes = Cat({bytes, Msg(StructDesc(70 + thread, "Extra", {{"ServiceMethod", 6}})),
                     Msg(Wire().Int(70 + thread).Uint(1).Str("x").Uint(0))});
      }
      TestConnection c(bytes, /*chunk=*/kWhole);
      for (int k = 0; k < 2; ++k) {
        Request r;
        std::string arg;
        // A fatal failure here leaves only this thread's lambda; the other threads run on and are
        // still joined.
        ASSERT_EQ(c.Read(&r).text(), "");
        EXPECT_EQ(r.ServiceMethod, "ChatServer.Join");
        EXPECT_EQ(r.Seq, different ? 7u : 1u);
        ASSERT_EQ(c.Read(&arg).text(), "");
        EXPECT_EQ(arg, "alice");
      }
      if (i % 3 == 0) {
        Request r;
        ASSERT_EQ(c.Read(&r).text(), "");
        EXPECT_EQ(r.ServiceMethod, "x");
        // Id 64 and this thread's own id: descriptors that other connections added must not show
        // up here.
        EXPECT_EQ(c.decoder().ReceivedCountForTesting(), 2u);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(run, t);
  // The threads use `other_request` by reference, so they must end before this function does.
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace stream
