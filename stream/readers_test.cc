/*
 * Feeds hand-built wire bytes to a stream decoder through test connections and compares the value
 * read, or the error text, with what is expected. A stream is a row of framed messages in which
 * descriptors define received type ids and values then refer to them. Table-driven tests replay
 * each stream through ForEachChunking, on a new connection per chunk size, while other tests keep
 * one connection and depend on what it remembers between reads. Message order therefore matters: a
 * descriptor has to arrive before a value needs it, and an open value may bring its own descriptor
 * in the middle of a value.
 */
#include "chat/stream/readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "chat/stream/testing/memory_source.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/testing/test_connection.h"
#include "chat/stream/testing/wire_builder.h"
#include "chat/stream/type_registry.h"

namespace stream {
namespace {

using testing::ArrayDesc;
using testing::Cat;
using testing::HexBytes;
using testing::Inner;
using testing::MapDesc;
using testing::Msg;
using testing::Node;
using testing::OpaqueDesc;
using testing::Request;
using testing::Sample;
using testing::SliceDesc;
using testing::StructDesc;
using testing::TestConnection;
using testing::Wire;

// As a chunk size this exceeds the length of any stream here, so the source has no reason to split
// one.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Held as unsigned so that it can be sent as a field delta: 2^63 - 1 is the largest delta that is
// still positive when read as a signed 64-bit number.
constexpr uint64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// The timestamp of 1970-01-01 00:00:00.5 UTC in a zone one hour east, in its binary form.
Wire Ts() { return Wire().Hex("01 00 00 00 0E 77 91 F7 00 1D CD 65 00 00 3C"); }
// Seconds from the start of year 1 to 1970-01-01, that is 719,162 days of 86,400 seconds. The same
// number stands in Ts() as the eight big-endian bytes after the leading version byte.
constexpr int64_t kTsSeconds = 62'135'596'800;
constexpr int64_t kTsNanos = 500'000'000;

// Runs `check` on a fresh connection over `stream` handed out whole, one byte at a time (each
// read suspending) and in chunks of 5 bytes.
template <class F>
void ForEachChunking(ReaderRunner runner, const std::vector<uint8_t>& stream, F check) {
  // Three ways of cutting the same bytes must give the same result. Whole delivery lets a message
  // lie complete in the buffer, single bytes break every multi-byte number, and 5 bytes puts the
  // cuts at places that drift against the message borders.
  for (size_t chunk : {kWhole, size_t{1}, size_t{5}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // Each chunk size needs its own connection, because a decoder remembers the descriptors it has
    // received and would refuse the same ones sent again as duplicates.
    TestConnection c(stream, runner, chunk, /*yield=*/chunk == 1);
    // An ASSERT that fails inside `check` leaves only that call, so the remaining chunk sizes
    // still run.
    check(c);
  }
}

// Every ReadersTest case runs with both runners (see ReaderRunner): the synchronous one wherever
// a reader cannot suspend, as in service, and the suspending one at every level.
class ReadersTest : public ::testing::TestWithParam<ReaderRunner> {};

// Without this instantiation the TEST_P cases would have no parameter to run with. The last
// argument turns the runner into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(BothRunners, ReadersTest,
                         ::testing::Values(ReaderRunner::kAsBuilt,
                                           ReaderRunner::kSuspendingEverywhere),
                         [](const ::testing::TestParamInfo<ReaderRunner>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must differ from each other.
                           return info.param == ReaderRunner::kAsBuilt ? "Synchronous"
                                                                       : "Suspending";
                         });

// Puts one complete text message straight into the decoder's buffer and asks for the value without
// waiting. The as-built runner finishes at once, while the suspending runner answers that the
// caller has to await, although every byte is already there.
TEST_P(ReadersTest, ValuesTakeTheRunnerAsked) {
  // Only a reader that cannot suspend reads a message whole in the buffer without waiting.
  testing::MemorySource nothing({});
  // The source holds no bytes, so whatever the decoder reads can only have come through Space()
  // and Add() below.
  StreamDecoder d(&nothing, nullptr, GetParam());
  const std::vector<uint8_t> bytes = Msg(Wire().Int(6).Uint(0).Str("x"));
  std::span<uint8_t> space = d.Space();
  // The copy below does not check bounds itself, so the test has to stop here if the free space is
  // shorter than the message.
  ASSERT_GE(space.size(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), space.begin());
  // Writing into the span is not enough; Add() tells the decoder how many of those bytes now count
  // as received.
  d.Add(bytes.size());
  std::string s;
  base::Status status;
  EXPECT_EQ(d.ReadValueNow(&s, &status), GetParam() == ReaderRunner::kAsBuilt
                                             ? StreamDecoder::Now::kDone
                                             : StreamDecoder::Now::kAwait);
}

// ---- Matching records by field name ----

struct MessageCase {
  const char* name;
  // Sent in this order ahead of the value. A record may name a field type that only a later
  // descriptor defines, as Message does with id 71.
  std::vector<std::vector<uint8_t>> descriptors;  // messages; the value's id is 70
  Wire value;                                     // after the id
  // Empty when the read must succeed. Otherwise it is the complete error text, and the
  // expectations below are not looked at.
  std::string error;
  std::string user = {};
  std::string content = {};
  // True when the value carries Ts(); otherwise seconds and nanoseconds must both be zero.
  bool timestamp = false;
};

// Sends each value twice on one connection and reads it into a local Message, whose fields are
// found by received name and not by position. In the value, each field is preceded by its distance
// from the previous field number, counted from -1, and a 0 ends the record. With fields UserID and
// Content, a first delta of 2 therefore lands on field 1, Content, and leaves UserID empty.
TEST_P(ReadersTest, MessagesMatchByFieldName) {
  // Field types are given by id. The low ones are built in: 1 boolean, 2 signed, 3 unsigned, 4
  // float, 5 bytes, 6 text, 7 complex, 8 open value. Ids such as 70 and 71 have meaning only
  // through a descriptor in the same stream.
  const auto message = [](std::vector<std::pair<std::string, TypeId>> fields) {
    return Msg(StructDesc(70, "Message", std::move(fields)));
  };
  // Timestamp accepts just this default kind of opaque descriptor; the cases that pass kind 5 or 6
  // explicitly are refused as a wrong type.
  const std::vector<uint8_t> time = Msg(OpaqueDesc(71, "Time"));
  // Three fields with delta 1 each, then the 0 that ends the record. The 15 before Ts() is the
  // byte count that a self-encoded value carries in front of its data.
  const auto full = [] {
    return Wire().Uint(1).Str("ann").Uint(1).Str("hello").Uint(1).Uint(15).Add(Ts()).Uint(0);
  };
  // The text joins the local field type with the record and field names as received, so it says
  // Message because the descriptor does.
  const std::string wrong_user = "strm: wrong type (std::string) for received field Message.UserID";
  const std::string wrong_time =
      "strm: wrong type (stream::Timestamp) for received field Message.Timestamp";
  // Field types are checked when the reader is built, so a wrong type fails even if the value
  // omits the field or is empty. Deltas are checked while reading. After field 1, a delta of 2^63
  // - 1 would overflow a signed sum and has to be reported as out of bounds, whereas 2^63 and
  // above are negative when taken as signed. A record may end with its message instead of a 0, but
  // not between a delta and its value, which gives EOF.
  const MessageCase cases[] = {
      {"the server's own layout",
       {message({{"UserID", 6}, {"Content", 6}, {"Timestamp", 71}}), time},
       full(),
       "",
       "ann",
       "hello",
       true},
      {"an extra field between Content and Timestamp",
       {message({{"UserID", 6}, {"Content", 6}, {"Priority", 2}, {"Timestamp", 71}}), time},
       Wire()
           .Uint(1)
           .Str("ann")
           .Uint(1)
           .Str("hello")
           .Uint(1)
           .Int(-5)
           .Uint(1)
           .Uint(15)
           .Add(Ts())
           .Uint(0),
       "",
       "ann",
       "hello",
       true},
      {"no Timestamp field",
       {message({{"UserID", 6}, {"Content", 6}})},
       Wire().Uint(1).Str("ann").Uint(1).Str("hello").Uint(0),
       "",
       "ann",
       "hello",
       false},
      {"a record named Msg",
       {Msg(StructDesc(70, "Msg", {{"UserID", 6}, {"Content", 6}, {"Timestamp", 71}})), time},
       full(),
       "",
       "ann",
       "hello",
       true},
      {"Content before UserID",
       {message({{"Content", 6}, {"UserID", 6}})},
       Wire().Uint(1).Str("hello").Uint(1).Str("ann").Uint(0),
       "",
       "ann",
       "hello"},
      {"an empty UserID starts with delta 2",
       {message({{"UserID", 6}, {"Content", 6}})},
       Wire().Uint(2).Str("hello").Uint(0),
       "",
       "",
       "hello"},
      {"a value that ends with its message",
       {message({{"UserID", 6}, {"Content", 6}})},
       Wire().Uint(1).Str("ann"),
       "",
       "ann",
       ""},
      {"a field named userID is dropped",
       {message({{"userID", 6}, {"Content", 6}})},
       Wire().Uint(1).Str("ann").Uint(1).Str("hello").Uint(0),
       "",
       "",
       "hello"},
      {"UserID as a number",
       {message({{"UserID", 2}, {"Content", 6}})},
       Wire().Uint(1).Int(3).Uint(0),
       wrong_user},
      {"UserID as a number, in a value without it",
       {message({{"UserID", 2}, {"Content", 6}})},
       Wire().Uint(2).Str("hello").Uint(0),
       wrong_user},
      {"Timestamp as a record",
       {message({{"UserID", 6}, {"Timestamp", 71}}), Msg(StructDesc(71, "Time", {{"Sec", 2}}))},
       Wire().Uint(0),
       wrong_time},
      {"Timestamp in its binary form",
       {message({{"UserID", 6}, {"Timestamp", 71}}), Msg(OpaqueDesc(71, "Time", 5))},
       Wire().Uint(0),
       wrong_time},
      {"Timestamp in a text form",
       {message({{"UserID", 6}, {"Timestamp", 71}}), Msg(OpaqueDesc(71, "Time", 6))},
       Wire().Uint(0),
       wrong_time},
      {"Timestamp as a text",
       {message({{"UserID", 6}, {"Timestamp", 6}})},
       Wire().Uint(0),
       wrong_time},
      {"a text field as self-encoded",
       {message({{"UserID", 71}}), time},
       Wire().Uint(0),
       wrong_user},
      {"a timestamp of version 3",
       {message({{"UserID", 6}, {"Timestamp", 71}}), time},
       Wire().Uint(2).Uint(3).Hex("03 00 00").Uint(0),
       "Time.UnmarshalBinary: unsupported version"},
      {"a timestamp of 16 bytes in version 1",
       {message({{"Timestamp", 71}}), time},
       Wire().Uint(1).Uint(16).Add(Ts()).Hex("00").Uint(0),
       "Time.UnmarshalBinary: invalid length"},
      {"a timestamp count beyond the message",
       {message({{"Timestamp", 71}}), time},
       Wire().Uint(1).Uint(40).Add(Ts()),
       "strm: self-encoded data length too large for buffer"},
      {"an empty field name",
       {message({{"UserID", 6}, {"", 6}})},
       Wire().Uint(0),
       "strm: empty name for remote field of type Message"},
      {"a delta past the last field",
       {message({{"UserID", 6}, {"Content", 6}})},
       Wire().Uint(3).Str("x"),
       "strm: bad data: field numbers out of bounds"},
      {"a delta of 2^63 - 1 after field 1",
       {message({{"UserID", 6}, {"Content", 6}})},
       Wire().Uint(2).Str("x").Uint(kMaxI64),
       "strm: bad data: field numbers out of bounds"},
      {"a delta of 2^63",
       {message({{"UserID", 6}, {"Content", 6}})},
       Wire().Uint(uint64_t{1} << 63),
       "strm: decode: corrupted data: negative delta"},
      {"a delta of 2^64 - 1",
       {message({{"UserID", 6}})},
       Wire().Uint(kMaxU64),
       "strm: decode: corrupted data: negative delta"},
      {"a text cut short",
       {message({{"UserID", 6}})},
       Wire().Uint(1).Uint(9).Hex("61"),
       "strm: bad std::string slice length: 9"},
      {"a number cut short",
       {message({{"UserID", 6}, {"Priority", 2}})},
       Wire().Uint(2).Hex("FE 01"),
       "strm: invalid uint data length 2: exceeds input size 1"},
      {"a record that ends before a field's value",
       {message({{"UserID", 6}})},
       Wire().Uint(1),
       "EOF"},
  };
  for (const MessageCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream;
    for (const auto& d : k.descriptors) stream.insert(stream.end(), d.begin(), d.end());
    // The id of the described record comes first in the payload. No delta follows it here, since
    // for a record the next number is already the first field's delta.
    const std::vector<uint8_t> value = Msg(Wire().Int(70).Add(k.value));
    stream.insert(stream.end(), value.begin(), value.end());
    // The second copy meets whatever the first left behind, be it a finished reader or a failed
    // one, and must give the same result. It also shows that a failed read leaves the stream at
    // the start of the next message.
    stream.insert(stream.end(), value.begin(), value.end());  // a second value, same reader
    ForEachChunking(GetParam(), stream, [&](TestConnection& c) {
      for (int i = 0; i < 2; ++i) {
        // Declared inside the loop so that fields filled by the first value cannot pass for fields
        // of the second.
        testing::Message m;
        base::Status s = c.Read(&m);
        EXPECT_EQ(s.text(), k.error);
        // After a failure only the text is compared; how far the target was filled is left open.
        if (!s.ok()) continue;
        EXPECT_EQ(m.UserID, k.user);
        EXPECT_EQ(m.Content, k.content);
        EXPECT_EQ(m.Timestamp.seconds, k.timestamp ? kTsSeconds : 0);
        EXPECT_EQ(m.Timestamp.nanos, k.timestamp ? kTsNanos : 0);
        if (k.timestamp) {
          // Ts() ends in 00 3C, an offset of 60 minutes, which Offset() gives in seconds.
          EXPECT_EQ(m.Timestamp.Offset(), 3600);
        }
      }
    });
  }
}

// Received record Outer holds Nested with a single field X, which the local Inner lacks. The value
// goes delta 1 to Nested, delta 1 to X, the number 9, 0 to end Nested, delta 1 to Text, "t", 0.
// The 9 must be skipped, and reading "t" correctly shows that the skip stopped at the right byte.
TEST_P(ReadersTest, ANestedRecordThatSharesNoFieldReadsEmpty) {
  // Only a top-level record target fails when nothing matches.
  const std::vector<uint8_t> stream =
      Cat({Msg(StructDesc(80, "Other", {{"X", 2}})),
           Msg(StructDesc(81, "Outer", {{"Nested", 80}, {"Text", 6}})),
           Msg(Wire().Int(81).Uint(1).Uint(1).Int(9).Uint(0).Uint(1).Str("t").Uint(0))});
  ForEachChunking(GetParam(), stream, [](TestConnection& c) {
    Sample s;
    ASSERT_TRUE(c.Read(&s).ok());
    EXPECT_EQ(s.Nested.A, 0);
    EXPECT_EQ(s.Text, "t");
  });
}

// ---- Single values ----

struct SingleCase {
  const char* name;
  std::vector<std::vector<uint8_t>> descriptors;
  // For anything but a record the id is followed by a delta that must be 0, and then by the value
  // itself.
  Wire value;  // the whole payload, id included
  std::string error;
};

// Reads each case into a T and compares it with the entry of `want` at the same index, so both
// lists must keep the same order and length. Entries that belong to failing cases are
// placeholders: they are compared only after a successful read.
template <class T>
void CheckSingles(ReaderRunner runner, const std::vector<SingleCase>& cases,
                  const std::vector<T>& want) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const SingleCase& k = cases[i];
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream;
    for (const auto& d : k.descriptors) stream.insert(stream.end(), d.begin(), d.end());
    const std::vector<uint8_t> value = Msg(k.value);
    stream.insert(stream.end(), value.begin(), value.end());
    ForEachChunking(runner, stream, [&](TestConnection& c) {
      // Value-initialized, so that numbers start from zero and the comparison cannot depend on
      // leftover memory.
      T v{};
      base::Status s = c.Read(&v);
      EXPECT_EQ(s.text(), k.error);
      if (s.ok()) {
        EXPECT_EQ(v, want[i]);
      }
    });
  }
}

TEST_P(ReadersTest, Texts) {
  // The error names the received type in one of three ways: a built-in id by its fixed name, a
  // described one by the name in its descriptor, and an id with no usable descriptor as "unknown
  // type". A descriptor message starts with the negated id, so Int(-902) followed by an empty body
  // defines 902 without saying what it is.
  CheckSingles<std::string>(
      GetParam(),
      {
          {"a text", {}, Wire().Int(6).Uint(0).Str("alice"), ""},
          {"a number",
           {},
           Wire().Int(2).Uint(0).Int(1),
           "strm: decoding into local type std::string, received remote type int"},
          {"a byte string",
           {},
           Wire().Int(5).Uint(0).Str("x"),
           "strm: decoding into local type std::string, received remote type bytes"},
          {"a delta of 1",
           {},
           Wire().Int(6).Uint(1).Str("alice"),
           "strm: decode: corrupted data: non-zero delta for singleton"},
          {"an id never described",
           {},
           Wire().Int(900).Uint(0),
           "strm: decoding into local type std::string, received remote type unknown type"},
          {"a received list type, by its descriptor's name",
           {Msg(SliceDesc(901, 6, "Names"))},
           Wire().Int(901).Uint(0).Uint(0),
           "strm: decoding into local type std::string, received remote type Names"},
          {"a received type with no member",
           {Msg(Wire().Int(-902).Uint(0))},
           Wire().Int(902).Uint(0),
           "strm: decoding into local type std::string, received remote type unknown type"},
      },
      std::vector<std::string>{"alice", "", "", "", "", "", ""});
}

TEST_P(ReadersTest, NumbersAndTheirRanges) {
  // The kind of number is matched before its value: an unsigned 1 would fit int8_t, yet it is
  // refused because the received id is not the signed one. Within the right kind, -128 is the
  // lowest value that passes and 300 is out of range.
  CheckSingles<int8_t>(
      GetParam(),
      {{"in range", {}, Wire().Int(2).Uint(0).Int(-128), ""},
       {"out of range", {}, Wire().Int(2).Uint(0).Int(300), "value for \"int8_t\" out of range"},
       {"an unsigned id",
        {},
        Wire().Int(3).Uint(0).Uint(1),
        "strm: decoding into local type int8_t, received remote type uint"}},
      {-128, 0, 0});
  CheckSingles<uint64_t>(GetParam(), {{"the largest", {}, Wire().Int(3).Uint(0).Uint(kMaxU64), ""}},
                         {kMaxU64});
  // A nonzero number such as 2 reads as true. A false inside a record can be left out by a larger
  // delta, but a top-level one has to be present, so a message that stops after the zero delta
  // gives EOF.
  CheckSingles<bool>(GetParam(),
                     {{"2 is true", {}, Wire().Int(1).Uint(0).Uint(2), ""},
                      {"false", {}, Wire().Int(1).Uint(0).Uint(0), ""},
                      {"top-level false is written", {}, Wire().Int(1).Uint(0), "EOF"}},
                     {true, false, false});
  // Floats travel as their 64 bits in reversed byte order, sent as an unsigned number. 1.0 is 3FF0
  // followed by zero bytes, which reverses to the two bytes F0 3F; the FE in front is a negated
  // count, -2. For -0.0 only the sign byte 80 remains, after a count of -1.
  CheckSingles<double>(GetParam(),
                       {{"1.0", {}, Wire().Int(4).Uint(0).Hex("FE F0 3F"), ""},
                        {"-0.0", {}, Wire().Int(4).Uint(0).Hex("FF 80"), ""}},
                       {1.0, -0.0});
  // Received floats are double precision, so a finite 1e300 can still lie beyond the largest
  // float, about 3.4e38.
  CheckSingles<float>(
      GetParam(),
      {{"too large", {}, Wire().Int(4).Uint(0).Float(1e300), "value for \"float\" out of range"}},
      {0});
  // Two floats in a row, the real part first. A single float is not widened into a complex number.
  CheckSingles<std::complex<double>>(
      GetParam(),
      {{"a complex number", {}, Wire().Int(7).Uint(0).Float(1).Float(-2), ""},
       {"a float",
        {},
        Wire().Int(4).Uint(0).Float(1),
        "strm: decoding into local type std::complex<double>, received remote type float"}},
      {{1, -2}, {}});
}

TEST_P(ReadersTest, ListsArraysAndMaps) {
  // Describes id 910 as a list whose elements have id 2, signed integers.
  const std::vector<uint8_t> ints = Msg(SliceDesc(910, 2));
  // A count is judged before elements are read. First comes the size in memory: 2^31 + 1 elements
  // of 4 bytes are "too big" even though the message is also far too short. Then comes the input:
  // 1000 elements cannot fit in the one byte left. Elements are ranged one by one, and 2^31 is one
  // more than int32_t can hold. An unnamed received type leaves the end of the mismatch text
  // blank, and id 22 is known without a descriptor.
  CheckSingles<std::vector<int32_t>>(
      GetParam(),
      {
          {"a list", {ints}, Wire().Int(910).Uint(0).Uint(3).Int(1).Int(-2).Int(3), ""},
          {"an empty list", {ints}, Wire().Int(910).Uint(0).Uint(0), ""},
          {"an element out of range",
           {ints},
           Wire().Int(910).Uint(0).Uint(1).Int(int64_t{1} << 31),
           "value for \"element of std::vector<int32_t>\" out of range"},
          {"more elements than bytes",
           {ints},
           Wire().Int(910).Uint(0).Uint(1000).Int(1),
           "strm: decoding array or slice: length exceeds input size (1000 elements)"},
          {"a count too big for memory",
           {ints},
           Wire().Int(910).Uint(0).Uint((uint64_t{1} << 31) + 1),
           "strm: int32_t slice too big: 2147483649 elements of 4 bytes"},
          {"a count beyond 2^63",
           {ints},
           Wire().Int(910).Uint(0).Uint(uint64_t{1} << 63),
           "strm: int32_t slice too big: 9223372036854775808 elements of 4 bytes"},
          {"a list of texts, unnamed",
           {Msg(SliceDesc(911, 6))},
           Wire().Int(911).Uint(0).Uint(0),
           "strm: decoding into local type std::vector<int32_t>, received remote type "},
          {"the list of field descriptors",
           {},
           Wire().Int(22).Uint(0).Uint(0),
           "strm: decoding into local type std::vector<int32_t>, received remote type " +
               TypeRegistry::Global().TextOf(22).value()},
      },
      {{1, -2, 3}, {}, {}, {}, {}, {}, {}, {}});

  // The arguments are the new id, the element id and the length, here 3 unsigned integers.
  const std::vector<uint8_t> three = Msg(ArrayDesc(912, 3, 3));
  // The length is compared twice. The descriptor must match the local array, so a length of 4 is
  // refused as another type before any count is read; then the count in the value must match too.
  // Even a right count of 3 fails when just one byte is left for the elements.
  CheckSingles<std::array<uint8_t, 3>>(
      GetParam(),
      {
          {"an array", {three}, Wire().Int(912).Uint(0).Uint(3).Uint(7).Uint(8).Uint(255), ""},
          {"a count other than the length",
           {three},
           Wire().Int(912).Uint(0).Uint(2),
           "strm: length mismatch in decodeArray"},
          {"an array of another length",
           {Msg(ArrayDesc(913, 3, 4))},
           Wire().Int(913).Uint(0),
           "strm: decoding into local type std::array<uint8_t, 3>, received remote type "},
          {"elements missing",
           {three},
           Wire().Int(912).Uint(0).Uint(3).Uint(1),
           "strm: decoding array or slice: length exceeds input size (3 elements)"},
      },
      {{7, 8, 255}, {}, {}, {}});

  using SmallMap = std::map<int16_t, uint8_t>;
  // Keys are signed (id 2) and elements unsigned (id 3), matching the kinds of int16_t and
  // uint8_t.
  const std::vector<uint8_t> small = Msg(MapDesc(914, 2, 3));
  // Pairs follow the count as key, element, key, element. The key 40000 exceeds 32767 and the
  // element 256 exceeds 255; both give the same text, which names the map and not the side that
  // failed. The largest possible count has to be refused without overflowing any product made from
  // it.
  CheckSingles<SmallMap>(
      GetParam(),
      {
          {"a map",
           {small},
           Wire().Int(914).Uint(0).Uint(2).Int(-1).Uint(1).Int(300).Uint(255),
           ""},
          {"a key out of range",
           {small},
           Wire().Int(914).Uint(0).Uint(1).Int(40000).Uint(1),
           "value for \"std::map<int16_t, uint8_t>\" out of range"},
          {"an element out of range",
           {small},
           Wire().Int(914).Uint(0).Uint(1).Int(1).Uint(256),
           "value for \"std::map<int16_t, uint8_t>\" out of range"},
          {"a count beyond the message",
           {small},
           Wire().Int(914).Uint(0).Uint(kMaxU64),
           "strm: decoding map: length exceeds input size (18446744073709551615 pairs)"},
      },
      {{{-1, 1}, {300, 255}}, {}, {}, {}});
}

TEST_P(ReadersTest, ReferencesAndOpenValues) {
  // The expected list is built by size, since a unique_ptr cannot be copied out of an initializer
  // list. Its one entry is null and unused, because the case fails.
  CheckSingles<std::unique_ptr<std::string>>(
      GetParam(),
      {{"a number",
        {},
        Wire().Int(2).Uint(0).Int(1),
        "strm: decoding into local type std::unique_ptr<std::string>, received remote type int"}},
      std::vector<std::unique_ptr<std::string>>(1));
  // A pointer has no form of its own on the wire: it is matched against the type it points to, and
  // the read creates the object for a pointer that was null.
  TestConnection c(Msg(Wire().Int(6).Uint(0).Str("x")), GetParam());
  std::unique_ptr<std::string> p;
  ASSERT_TRUE(c.Read(&p).ok());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, "x");

  // Nothing local can hold an open value: it is consumed, or refused for another id.
  for (const auto& [bytes, error] : std::vector<std::pair<Wire, std::string>>{
           {Wire().Int(8).Uint(0).Uint(0), ""},
           {Wire().Int(6).Uint(0).Str("x"),
            "strm: local interface type stream::OpenValue can only be decoded from remote "
            "interface type; received concrete type string"}}) {
    // Each value gets its own connection. A payload of 0 after the delta is an open value that
    // holds nothing.
    TestConnection o(Msg(bytes), GetParam());
    OpenValue v;
    EXPECT_EQ(o.Read(&v).text(), error);
  }
}

// One value that fills each field of Sample, all with delta 1, so a reader that takes a byte too
// many or too few spoils every field after it. Ptr and Nested share id 305, since a pointer and a
// plain record look alike when received. The record descriptor comes first and names ids 301 to
// 306 before they are described, which works because the reader is built only when the value
// arrives.
TEST_P(ReadersTest, EveryKindFillsItsField) {
  const std::vector<uint8_t> stream = Cat({
      Msg(StructDesc(300, "Sample",
                     {{"Bool", 1},     {"I8", 2},        {"I16", 2},   {"I32", 2},     {"I64", 2},
                      {"U8", 3},       {"U16", 3},       {"U32", 3},   {"U64", 3},     {"F32", 4},
                      {"F64", 4},      {"C64", 7},       {"C128", 7},  {"Text", 6},    {"Bytes", 5},
                      {"List", 301},   {"Array", 302},   {"Map", 303}, {"Small", 304}, {"Ptr", 305},
                      {"Nested", 305}, {"Records", 306}, {"Any", 8}})),
      Msg(SliceDesc(301, 2)),
      Msg(ArrayDesc(302, 3, 3)),
      Msg(MapDesc(303, 6, 2)),
      Msg(MapDesc(304, 2, 3)),
      Msg(StructDesc(305, "Inner", {{"A", 2}, {"B", 6}})),
      Msg(SliceDesc(306, 305)),
      Msg(Wire()
              .Int(300)
              .Uint(1)
              .Uint(1)
              .Uint(1)
              .Int(-5)
              .Uint(1)
              .Int(-300)
              .Uint(1)
              .Int(70000)
              .Uint(1)
              .Int(-(int64_t{1} << 40))
              .Uint(1)
              .Uint(200)
              .Uint(1)
              .Uint(60000)
              .Uint(1)
              .Uint(4000000000)
              .Uint(1)
              .Uint(kMaxU64)
              .Uint(1)
              .Float(1.5)
              .Uint(1)
              .Float(-2.25)
              .Uint(1)
              .Float(1)
              .Float(2)
              .Uint(1)
              .Float(3)
              .Float(4)
              .Uint(1)
              .Str("text")
              .Uint(1)
              .Str("\x01\x02")
              .Uint(1)
              .Uint(3)
              .Int(1)
              .Int(-2)
              .Int(3)
              .Uint(1)
              .Uint(3)
              .Uint(7)
              .Uint(8)
              .Uint(9)
              .Uint(1)
              .Uint(2)
              .Str("a")
              .Int(1)
              .Str("b")
              .Int(2)
              .Uint(1)
              .Uint(1)
              .Int(-7)
              .Uint(255)
              .Uint(1)
              .Uint(1)
              .Int(5)
              .Uint(1)
              .Str("p")
              .Uint(0)
              .Uint(1)
              .Uint(1)
              .Int(6)
              .Uint(0)
              .Uint(1)
              .Uint(2)
              .Uint(0)
              .Uint(2)
              .Str("r")
              .Uint(0)
              .Uint(1)
              .Uint(0)
              .Uint(0)),
  });
  ForEachChunking(GetParam(), stream, [](TestConnection& c) {
    Sample s;
    // The checks below mean nothing after a failed read, and some of them follow pointers or index
    // into lists.
    ASSERT_TRUE(c.Read(&s).ok());
    EXPECT_TRUE(s.Bool);
    EXPECT_EQ(s.I8, -5);
    EXPECT_EQ(s.I16, -300);
    EXPECT_EQ(s.I32, 70000);
    EXPECT_EQ(s.I64, -(int64_t{1} << 40));
    EXPECT_EQ(s.U8, 200);
    EXPECT_EQ(s.U16, 60000);
    EXPECT_EQ(s.U32, 4000000000u);
    EXPECT_EQ(s.U64, kMaxU64);
    EXPECT_EQ(s.F32, 1.5f);
    EXPECT_EQ(s.F64, -2.25);
    EXPECT_EQ(s.C64, std::complex<float>(1, 2));
    EXPECT_EQ(s.C128, std::complex<double>(3, 4));
    EXPECT_EQ(s.Text, "text");
    EXPECT_EQ(s.Bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(s.List, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(s.Array, (std::array<uint8_t, 3>{7, 8, 9}));
    EXPECT_EQ(s.Map, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(s.Small, (std::map<int16_t, uint8_t>{{-7, 255}}));
    ASSERT_NE(s.Ptr, nullptr);
    EXPECT_EQ(s.Ptr->A, 5);
    EXPECT_EQ(s.Ptr->B, "p");
    EXPECT_EQ(s.Nested.A, 6);
    ASSERT_EQ(s.Records.size(), 2u);
    // The first of the two records is a lone 0, which leaves both its fields at their defaults.
    // The second starts with delta 2 and so goes straight to B.
    EXPECT_EQ(s.Records[0].B, "");
    EXPECT_EQ(s.Records[1].B, "r");
  });
}

// Deltas of 1, 2 and 3 pick the fields I8, List and Small in turn, each with a value too large for
// its local type: 200 for int8_t, 2^40 for int32_t and 300 for uint8_t. Inside a record the text
// uses the field name, where a top-level value would be named by its local type.
TEST_P(ReadersTest, OutOfRangeTextsNameTheReceivedField) {
  const std::vector<uint8_t> stream = Cat({
      Msg(StructDesc(310, "S", {{"I8", 2}, {"List", 311}, {"Small", 312}})),
      Msg(SliceDesc(311, 2)),
      Msg(MapDesc(312, 2, 3)),
      Msg(Wire().Int(310).Uint(1).Int(200)),
      Msg(Wire().Int(310).Uint(2).Uint(1).Int(int64_t{1} << 40)),
      Msg(Wire().Int(310).Uint(3).Uint(1).Int(1).Uint(300)),
  });
  // All three values share this connection, so each failing read must also drop the rest of its
  // own message.
  TestConnection c(stream, GetParam());
  Sample s;
  EXPECT_EQ(c.Read(&s).text(), "value for \"I8\" out of range");
  EXPECT_EQ(c.Read(&s).text(), "value for \"element of List\" out of range");
  EXPECT_EQ(c.Read(&s).text(), "value for \"Small\" out of range");
}

// ---- Skipping every kind ----

struct SkipCase {
  const char* name;
  std::vector<std::vector<uint8_t>> descriptors;
  // The received type of the field Junk, either built in or defined by `descriptors`.
  TypeId junk_id;
  Wire junk;  // the value of a field without a local place
  // Empty when the skip must succeed, in which case the field after Junk is read as well.
  std::string error = {};
  bool twice = true;  // the value can be sent again as it stands
};

// Places a value of each kind in a field the local Inner does not have, followed by a field B that
// it does have. Skipping has no local type to guide it and must find the end of the value from the
// received descriptors alone, so B reads correctly only if the skip took exactly the right bytes.
TEST_P(ReadersTest, FieldsWithoutALocalPlaceAreSkipped) {
  const std::vector<uint8_t> point = Msg(StructDesc(201, "Point", {{"X", 2}}));
  // A complete Point: delta 1 to X, the number 4, and the closing 0. Its size() is used as the
  // byte count in front of the data of an open value.
  const Wire point_value = Wire().Uint(1).Int(4).Uint(0);
  // An open value is a name, the concrete type id, a byte count and the data. Among the failures,
  // counts must be refused before looping: 2^62 pairs of empty records would otherwise keep a loop
  // busy with nothing to store. An array described with length -1 agrees with a count of 2^64 - 1
  // once both are unsigned, so only the comparison with the remaining input stops it. Cases with
  // an empty Wire fail on the type itself, before any byte of the value matters.
  const SkipCase cases[] = {
      {"a boolean", {}, 1, Wire().Uint(1)},
      {"a signed integer", {}, 2, Wire().Int(-1000)},
      {"an unsigned integer", {}, 3, Wire().Uint(uint64_t{1} << 40)},
      {"a float", {}, 4, Wire().Float(2.5)},
      {"a byte string", {}, 5, Wire().Str(std::string("\0\1", 2))},
      {"a text", {}, 6, Wire().Str("skip me")},
      {"a complex number", {}, 7, Wire().Float(1).Float(2)},
      {"an open value holding nothing", {}, 8, Wire().Uint(0)},
      {"an open value of a described type",
       {point},
       8,
       Wire().Str("main.Point").Int(201).Uint(point_value.size()).Add(point_value)},
      {"an open value whose descriptor shares the message",
       {},
       8,
       Wire()
           .Str("main.Point")
           .Add(StructDesc(201, "Point", {{"X", 2}}))
           .Uint(5)  // the byte count of what follows, dropped
           .Int(201)
           .Uint(point_value.size())
           .Add(point_value),
       "",
       /*twice=*/false},
      {"an array", {Msg(ArrayDesc(202, 2, 2))}, 202, Wire().Uint(2).Int(1).Int(2)},
      {"a list", {Msg(SliceDesc(202, 6))}, 202, Wire().Uint(2).Str("a").Str("b")},
      {"a map", {Msg(MapDesc(202, 6, 2))}, 202, Wire().Uint(2).Str("a").Int(1).Str("b").Int(2)},
      {"a record",
       {Msg(StructDesc(202, "Sub", {{"X", 2}, {"Y", 6}}))},
       202,
       Wire().Uint(1).Int(1).Uint(1).Str("y").Uint(0)},
      {"a list of records",
       {Msg(StructDesc(203, "Sub", {{"X", 2}})), Msg(SliceDesc(202, 203))},
       202,
       Wire().Uint(2).Uint(0).Uint(1).Int(9).Uint(0)},
      {"a self-encoded value", {Msg(OpaqueDesc(202, "Time", 4))}, 202, Wire().Str("abc")},
      {"a value in its binary form", {Msg(OpaqueDesc(202, "B", 5))}, 202, Wire().Str("abc")},
      {"a value in a text form", {Msg(OpaqueDesc(202, "T", 6))}, 202, Wire().Str("abc")},
      // Failures, each at the end of its value.
      {"an array of another count",
       {Msg(ArrayDesc(202, 2, 2))},
       202,
       Wire().Uint(3),
       "strm: length mismatch in ignoreArray"},
      {"a list longer than its message",
       {Msg(SliceDesc(202, 6))},
       202,
       Wire().Uint(1000).Str("a"),
       "strm: decoding array or slice: length exceeds input size (1000 elements)"},
      {"an array longer than its message",
       {Msg(ArrayDesc(202, 2, -1))},
       202,
       Wire().Uint(kMaxU64).Int(1),
       "strm: decoding array or slice: length exceeds input size (18446744073709551615 "
       "elements)"},
      {"a map of empty records with a huge count",
       {Msg(StructDesc(203, "E", {})), Msg(MapDesc(202, 203, 203))},
       202,
       Wire().Uint(uint64_t{1} << 62).Uint(0).Uint(0),
       "strm: decoding map: length exceeds input size (4611686018427387904 pairs)"},
      {"a record with a delta of 2^63",
       {Msg(StructDesc(202, "Sub", {{"X", 2}}))},
       202,
       Wire().Uint(uint64_t{1} << 63),
       "strm: ignore decode: corrupted data: negative delta"},
      {"a record with a delta past its fields",
       {Msg(StructDesc(202, "Sub", {{"X", 2}}))},
       202,
       Wire().Uint(2),
       "strm: bad data: field numbers out of bounds"},
      {"a self-encoded count beyond the message",
       {Msg(OpaqueDesc(202, "Time", 4))},
       202,
       Wire().Uint(50),
       "strm: self-encoded data length too large for buffer"},
      {"a text count beyond the message", {}, 6, Wire().Uint(50), "strm: slice length too large"},
      {"a number cut short",
       {},
       3,
       Wire().Hex("FD 01"),
       "strm: invalid uint data length 3: exceeds input size 1"},
      {"a descriptor without a member",
       {Msg(Wire().Int(-202).Uint(0))},
       202,
       Wire(),
       "strm: bad data: ignore can't handle type <nil>"},
      {"an id never described", {}, 999, Wire(), "strm: bad data: undefined type <nil>"},
      {"a record with an empty field name",
       {Msg(StructDesc(202, "Sub", {{"", 2}}))},
       202,
       Wire(),
       "strm: empty name for remote field of type Sub"},
      {"an open value name beyond the message",
       {},
       8,
       Wire().Uint(50),
       "strm: bad interface encoding: name too large for buffer"},
      {"an open value data count beyond the message",
       {point},
       8,
       Wire().Str("main.Point").Int(201).Uint(50),
       "strm: bad interface encoding: data length too large for buffer"},
      {"an open value with a repeated descriptor",
       {point},
       8,
       Wire().Str("main.Point").Add(StructDesc(201, "Point", {{"X", 2}})),
       "strm: duplicate type received"},
      {"an open value whose type id is cut off",
       {},
       8,
       Wire().Str("main.Point").Hex("FE 01"),
       "unexpected EOF"},
  };
  for (const SkipCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream;
    for (const auto& d : k.descriptors) stream.insert(stream.end(), d.begin(), d.end());
    // Id 200 is Holder, and delta 1 selects its first field, Junk.
    Wire holder = Wire().Int(200).Uint(1).Add(k.junk);
    // A failing value has to be the last thing in its message. Bytes after it would change the
    // remaining length on which the expected texts depend, such as "exceeds input size 1" for FD
    // 01.
    if (k.error.empty()) holder.Uint(1).Str("after").Uint(0);
    stream =
        Cat({stream, Msg(StructDesc(200, "Holder", {{"Junk", k.junk_id}, {"B", 6}})), Msg(holder)});
    // The copy is for the Skip() below. It is left out where the value contains a descriptor,
    // which may be received only once.
    if (k.twice) stream = Cat({stream, Msg(holder)});
    ForEachChunking(GetParam(), stream, [&](TestConnection& c) {
      // Inner has B but no Junk, so this read goes through a value reader that skips one field.
      Inner in;
      base::Status s = c.Read(&in);
      EXPECT_EQ(s.text(), k.error);
      if (s.ok()) {
        EXPECT_EQ(in.B, "after");  // the skip consumed exactly its value
      }
      if (k.twice) {
        // Here the whole Holder is skipped, Junk included, and must end with the same text as the
        // read that skipped only Junk.
        EXPECT_EQ(c.Skip().text(), k.error);
      }
    });
  }
}

// Skips seven values in a row, three good and four bad, then reads a text. Each failure must cost
// exactly one message: if a skip left bytes behind or ran on into the next message, every later
// expectation would be off. A text with delta 1 breaks the rule for single values, delta 5 passes
// the only field of Sub, and 2^63 is negative as a signed delta.
TEST_P(ReadersTest, SkippingTopLevelValues) {
  const std::vector<uint8_t> stream = Cat({
      Msg(StructDesc(220, "Sub", {{"X", 2}})),
      Msg(SliceDesc(221, 220)),
      Msg(Wire().Int(220).Uint(1).Int(5).Uint(0)),
      Msg(Wire().Int(221).Uint(0).Uint(2).Uint(0).Uint(0)),
      Msg(Wire().Int(6).Uint(0).Str("x")),
      Msg(Wire().Int(6).Uint(1).Str("x")),
      Msg(Wire().Int(220).Uint(5)),
      Msg(Wire().Int(220).Uint(uint64_t{1} << 63)),
      Msg(Wire().Int(22).Uint(0).Uint(0)),
      Msg(Wire().Int(6).Uint(0).Str("last")),
  });
  ForEachChunking(GetParam(), stream, [](TestConnection& c) {
    EXPECT_EQ(c.Skip().text(), "");
    EXPECT_EQ(c.Skip().text(), "");
    EXPECT_EQ(c.Skip().text(), "");
    EXPECT_EQ(c.Skip().text(), "strm: decode: corrupted data: non-zero delta for singleton");
    EXPECT_EQ(c.Skip().text(), "strm: bad data: field numbers out of bounds");
    EXPECT_EQ(c.Skip().text(), "strm: ignore decode: corrupted data: negative delta");
    // The descriptor records are known to read values, never described for skipping.
    EXPECT_EQ(c.Skip().text(),
              "strm: bad data: undefined type " + TypeRegistry::Global().TextOf(22).value());
    std::string s;
    EXPECT_TRUE(c.Read(&s).ok());
    EXPECT_EQ(s, "last");
  });
}

// ---- Open values whose concrete type is described in later messages ----

TEST_P(ReadersTest, SendMessageWithAnOpenValueDescribedInLaterMessages) {
  // A client's Message with an extra open-value field; its concrete type, main.Point, and the
  // list type inside it are described only when the first value needs them: the first
  // descriptor ends the value's message, the second is a message of its own, and the value
  // goes on in a third.
  const Wire point = Wire().Uint(1).Int(3).Uint(1).Uint(2).Str("a").Str("b").Uint(0);
  // Continues the Message after Extra, so its delta of 1 leads to field 3, Timestamp. The reader
  // must still know its place in the outer record after the messages that interrupted it.
  const Wire rest = Wire().Uint(1).Uint(15).Add(Ts()).Uint(0);  // Timestamp, terminator
  // Descriptor 72 stands unframed directly after the name main.Point, while 73 has its own frame,
  // and the message after it resumes with the concrete id 72 and the byte count. A reader that
  // took the end of a message for the end of the value would lose Extra and everything behind it.
  const std::vector<uint8_t> stream = Cat({
      Msg(StructDesc(70, "Message",
                     {{"UserID", 6}, {"Content", 6}, {"Extra", 8}, {"Timestamp", 71}})),
      Msg(OpaqueDesc(71, "Time")),
      Msg(Wire()
              .Int(70)
              .Uint(1)
              .Str("ann")
              .Uint(1)
              .Str("hello")
              .Uint(1)
              .Str("main.Point")
              .Add(StructDesc(72, "Point", {{"X", 2}, {"Tags", 73}}))),
      Msg(SliceDesc(73, 6)),
      Msg(Wire().Int(72).Uint(point.size()).Add(point).Add(rest)),
      // The second value names the type and carries no descriptor.
      Msg(Wire()
              .Int(70)
              .Uint(1)
              .Str("bob")
              .Uint(1)
              .Str("again")
              .Uint(1)
              .Str("main.Point")
              .Int(72)
              .Uint(point.size())
              .Add(point)
              .Add(rest)),
      // A descriptor for the concrete type again is a duplicate: it was recorded once.
      Msg(StructDesc(72, "Point", {{"X", 2}})),
      Msg(Wire().Int(6).Uint(0).Str("x")),
  });
  // Suspension is on for each size here, the whole stream included, so the value is also
  // interrupted when no byte is missing from the chunk.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, kWhole}) {
    SCOPED_TRACE(chunk);
    TestConnection c(stream, GetParam(), chunk, /*yield=*/true);
    testing::Message m;
    ASSERT_EQ(c.Read(&m).text(), "");
    EXPECT_EQ(m.UserID, "ann");
    EXPECT_EQ(m.Content, "hello");
    EXPECT_EQ(m.Timestamp.seconds, kTsSeconds);
    // Ids 70 to 73, with the two that arrived inside the value counted like the others.
    EXPECT_EQ(c.decoder().ReceivedCountForTesting(), 4u);

    testing::Message m2;
    ASSERT_EQ(c.Read(&m2).text(), "");
    EXPECT_EQ(m2.UserID, "bob");
    EXPECT_EQ(m2.Content, "again");
    EXPECT_EQ(m2.Timestamp.nanos, kTsNanos);
    // Unchanged, because the second value refers to id 72 without describing it again.
    EXPECT_EQ(c.decoder().ReceivedCountForTesting(), 4u);

    std::string s;
    // The repeated descriptor is reported by the read that meets it and takes the place of a
    // value. The next read carries on with the text after it.
    EXPECT_EQ(c.Read(&s).text(), "strm: duplicate type received");
    EXPECT_EQ(c.Read(&s).text(), "");
    EXPECT_EQ(s, "x");
    EXPECT_EQ(c.source().consumed(), stream.size());  // every byte read once
  }
}

TEST_P(ReadersTest, AStreamThatEndsInsideAnOpenValue) {
  // The message stops right after the name of the open value, where either a type id or a
  // descriptor would have to follow in a further message.
  const std::vector<uint8_t> head = Cat({
      Msg(StructDesc(70, "Message", {{"UserID", 6}, {"Extra", 8}})),
      Msg(Wire().Int(70).Uint(1).Str("ann").Uint(1).Str("main.Point")),
  });
  TestConnection plain(head, GetParam(), 1, true);
  testing::Message m;
  EXPECT_EQ(plain.Read(&m).text(), "EOF");  // no descriptor came in the open value's sequence

  // After a descriptor in the open value's sequence, the end is unexpected.
  TestConnection described(Cat({Msg(StructDesc(70, "Message", {{"UserID", 6}, {"Extra", 8}})),
                                Msg(Wire()
                                        .Int(70)
                                        .Uint(1)
                                        .Str("ann")
                                        .Uint(1)
                                        .Str("main.Point")
                                        .Add(StructDesc(72, "Point", {{"X", 2}})))}),
                           GetParam(), 1, true);
  // The descriptor has promised more of the same value, so this end can no longer pass for an
  // orderly end of the stream.
  EXPECT_EQ(described.Read(&m).text(), "unexpected EOF");
}

// ---- Recursion and depth ----

TEST_P(ReadersTest, RecursiveTypesReadThroughTheirOwnReaders) {
  // The value is a with two children, b and c, and c has d as its Next. After c's Name a delta of
  // 2 passes over Children to Next, and the three zeros at the end close d, c and a. Node refers
  // to itself both directly and through list 92, so its reader is needed while it is still being
  // built.
  const std::vector<uint8_t> stream = Cat({
      Msg(StructDesc(91, "Node", {{"Name", 6}, {"Children", 92}, {"Next", 91}})),
      Msg(SliceDesc(92, 91)),
      Msg(Wire()
              .Int(91)
              .Uint(1)
              .Str("a")
              .Uint(1)
              .Uint(2)
              .Uint(1)
              .Str("b")
              .Uint(0)
              .Uint(1)
              .Str("c")
              .Uint(2)
              .Uint(1)
              .Str("d")
              .Uint(0)
              .Uint(0)
              .Uint(0)),
  });
  ForEachChunking(GetParam(), stream, [](TestConnection& c) {
    Node n;
    ASSERT_TRUE(c.Read(&n).ok());
    EXPECT_EQ(n.Name, "a");
    // Stops before the list is indexed, and the pointer is checked in the same way before it is
    // followed.
    ASSERT_EQ(n.Children.size(), 2u);
    EXPECT_EQ(n.Children[0].Name, "b");
    ASSERT_NE(n.Children[1].Next, nullptr);
    EXPECT_EQ(n.Children[1].Next->Name, "d");
  });
}

TEST_P(ReadersTest, AFailedBuildKeepsNothing) {
  // Node 94's reader refers to Node 93's, which fails to build: neither is kept, and each value
  // of either id fails the same way.
  const std::string error = "strm: wrong type (std::string) for received field N93.Name";
  // The two types refer to each other, and only N93 is at fault, with a Name sent as a number.
  // Asking for 93, 94, 94 and 93 starts the build from both ends and repeats it. If a reader for
  // 94 survived the first failure, it would lead into one for 93 that was never completed.
  const std::vector<uint8_t> stream = Cat({
      Msg(StructDesc(93, "N93", {{"Next", 94}, {"Name", 2}})),
      Msg(StructDesc(94, "N94", {{"Next", 93}})),
      Msg(Wire().Int(93).Uint(0)),
      Msg(Wire().Int(94).Uint(1).Uint(1).Uint(0).Uint(0)),
      Msg(Wire().Int(94).Uint(1).Uint(1).Uint(0).Uint(0)),
      Msg(Wire().Int(93).Uint(0)),
  });
  TestConnection c(stream, GetParam());
  for (int i = 0; i < 4; ++i) {
    Node n;
    EXPECT_EQ(c.Read(&n).text(), error);
  }
}

// Uses 3 and then 40 record types that all read into Node, sent as one long stream: each type with
// a first value, then a type that cannot be read, then every type once more.
TEST_P(ReadersTest, ManyTypesOnOneConnection) {
  // A connection's tables scan a few entries and hash many; both read alike, and a failed build
  // is taken back in either.
  for (int types : {3, 40}) {
    SCOPED_TRACE(std::to_string(types) + " types");
    std::vector<uint8_t> stream;
    const auto add = [&stream](const std::vector<uint8_t>& m) {
      stream.insert(stream.end(), m.begin(), m.end());
    };
    for (int i = 0; i < types; ++i) {
      const TypeId id = 200 - i;
      add(Msg(StructDesc(id, "T" + std::to_string(i), {{"Name", 6}})));
      // Each value follows its own descriptor directly, so the tables grow between reads and
      // earlier entries have to survive that growth.
      add(Msg(Wire().Int(id).Uint(1).Str("n" + std::to_string(i)).Uint(0)));
    }
    add(Msg(StructDesc(300, "Bad", {{"Name", 2}})));
    // Two values of the bad type, so the second one meets the state left after the first failure.
    for (int k = 0; k < 2; ++k) add(Msg(Wire().Int(300).Uint(1).Int(1).Uint(0)));
    // Going back to every earlier type shows that undoing the failed build removed nothing else.
    for (int i = 0; i < types; ++i) {
      add(Msg(Wire().Int(200 - i).Uint(1).Str("again").Uint(0)));
    }
    TestConnection c(stream, GetParam());
    for (int i = 0; i < types; ++i) {
      Node n;
      ASSERT_TRUE(c.Read(&n).ok());
      EXPECT_EQ(n.Name, "n" + std::to_string(i));
    }
    for (int k = 0; k < 2; ++k) {
      Node n;
      EXPECT_EQ(c.Read(&n).text(), "strm: wrong type (std::string) for received field Bad.Name");
    }
    for (int i = 0; i < types; ++i) {
      Node n;
      ASSERT_TRUE(c.Read(&n).ok());
      EXPECT_EQ(n.Name, "again");
    }
    // The extra one is Bad: its descriptor stays received even though no reader could be built
    // from it.
    EXPECT_EQ(c.decoder().ReceivedCountForTesting(), static_cast<size_t>(types) + 1);
  }
}

// `levels` records nested through Next, the innermost named "x".
std::vector<uint8_t> NestedNodes(int levels) {
  // Each outer level is only a delta of 2, which passes over Name to Next, and the loop after the
  // innermost record closes those levels again. For 3 levels the payload is 95, 2, 2, 1, "x", 0,
  // 0, 0. `levels` is at least 1.
  Wire w;
  w.Int(95);
  for (int i = 1; i < levels; ++i) w.Uint(2);
  w.Uint(1).Str("x").Uint(0);
  for (int i = 1; i < levels; ++i) w.Uint(0);
  return Cat({Msg(StructDesc(95, "Node", {{"Name", 6}, {"Next", 95}})), Msg(w)});
}

// Tests each bound from both sides, with a value exactly at the limit and one a level deeper.
// Filling and skipping have separate limits, and the failure must be an error text and not an
// exhausted stack.
TEST_P(ReadersTest, ValuesNestDeepestToTheLimit) {
  // Filled, to the bound of filled levels.
  for (const auto& [levels, error] : std::vector<std::pair<int, std::string>>{
           {kMaxFilledDepth, ""}, {kMaxFilledDepth + 1, std::string(kTooDeepText)}}) {
    SCOPED_TRACE(levels);
    TestConnection c(NestedNodes(levels), GetParam());
    Node n;
    EXPECT_EQ(c.Read(&n).text(), error);
  }
  // Skipped, to the bound of all levels.
  for (const auto& [levels, error] : std::vector<std::pair<int, std::string>>{
           {kMaxValueDepth, ""}, {kMaxValueDepth + 1, std::string(kTooDeepText)}}) {
    SCOPED_TRACE(levels);
    TestConnection s(NestedNodes(levels), GetParam());
    EXPECT_EQ(s.Skip().text(), error);
  }
  // A list of itself, skipped: one skip step, values as deep as the message allows.
  for (const auto& [levels, error] : std::vector<std::pair<int, std::string>>{
           {kMaxValueDepth, ""}, {kMaxValueDepth + 1, std::string(kTooDeepText)}}) {
    SCOPED_TRACE(levels);
    Wire w;
    // Type 2000 is a list whose elements are again lists of type 2000. Each 1 opens a list with
    // one element and the final 0 is an empty list, so 3 levels are sent as 1, 1, 0.
    w.Int(2000).Uint(0);
    for (int i = 1; i < levels; ++i) w.Uint(1);
    w.Uint(0);
    TestConnection c(Cat({Msg(SliceDesc(2000, 2000)), Msg(w)}), GetParam());
    EXPECT_EQ(c.Skip().text(), error);
  }
}

// The depth here lies in the types and not in the value, which contains only a Name. It still
// fails one past the limit, because building the reader for the first record needs readers for the
// whole chain behind it.
TEST_P(ReadersTest, RecordReadersNestDeepestToTheLimit) {
  // Distinct received ids for one recursive local type: a reader per pair, one inside the other.
  for (const auto& [levels, error] : std::vector<std::pair<int, std::string>>{
           {kMaxReaderNesting, ""}, {kMaxReaderNesting + 1, std::string(kTypeTooDeepText)}}) {
    SCOPED_TRACE(levels);
    std::vector<uint8_t> stream;
    for (int i = 0; i < levels; ++i) {
      std::vector<std::pair<std::string, TypeId>> fields = {{"Name", 6}};
      // The last record gets no Next, which ends the chain after exactly `levels` types.
      if (i + 1 < levels) fields.emplace_back("Next", 3000 + i + 1);
      stream = Cat({stream, Msg(StructDesc(3000 + i, "N", fields))});
    }
    TestConnection c(Cat({stream, Msg(Wire().Int(3000).Uint(1).Str("x").Uint(0))}), GetParam());
    Node n;
    EXPECT_EQ(c.Read(&n).text(), error);
  }
}

TEST_P(ReadersTest, ReadersBuiltOnOtherConnectionsChangeNothing) {
  // Records "N" chained through Next from `first` to `last`; with 101 of them a reader built
  // from nothing is one too deep. The first 51 are few enough to be shared between connections,
  // the whole chain is not.
  const auto chain = [](int first, int last) {
    // Both ends are included. Each record points to the id one higher, except 3100, so the part
    // from 3000 to 3049 ends with a reference into the part that starts at 3050.
    std::vector<uint8_t> out;
    for (int i = first; i <= last; ++i) {
      std::vector<std::pair<std::string, TypeId>> fields = {{"Name", 6}};
      if (i < 3100) fields.emplace_back("Next", i + 1);
      out = Cat({out, Msg(StructDesc(i, "N", fields))});
    }
    return out;
  };
  // 51 records, 3050 to 3100, which can be read without the 50 of `head`. Together they make the
  // chain of 101.
  const std::vector<uint8_t> tail = chain(3050, 3100);
  const std::vector<uint8_t> head = chain(3000, 3049);
  const std::vector<uint8_t> node_3050 = Msg(Wire().Int(3050).Uint(1).Str("t").Uint(0));
  const std::vector<uint8_t> node_3000 = Msg(Wire().Int(3000).Uint(1).Str("h").Uint(0));
  const std::vector<uint8_t> text = Msg(Wire().Int(6).Uint(0).Str("s"));

  // One connection reads the tail, so that the tables of its descriptors hold its readers.
  TestConnection reads_tail(Cat({tail, node_3050}), GetParam());
  Node n;
  ASSERT_EQ(reads_tail.Read(&n).text(), "");
  // Another with the same descriptors never read the tail itself: the whole chain is built for
  // it from nothing, which is too deep, as on a connection of its own.
  TestConnection other(Cat({tail, text, head, node_3000}), GetParam());
  std::string s;
  ASSERT_EQ(other.Read(&s).text(), "");
  // The result must depend only on what this connection has read. Success here would mean that a
  // reader built for `reads_tail` had shortened the chain.
  EXPECT_EQ(other.Read(&n).text(), kTypeTooDeepText);
  // One that read the tail itself keeps its readers when it gets tables of its own.
  TestConnection again(Cat({tail, node_3050, head, node_3000}), GetParam());
  ASSERT_EQ(again.Read(&n).text(), "");
  EXPECT_EQ(again.Read(&n).text(), "");
  // `n` still held "t" from the read before, so this shows that the second value really was
  // stored.
  EXPECT_EQ(n.Name, "h");
  EXPECT_EQ(again.decoder().ReceivedCountForTesting(), 101u);
}

// A chain of `n` list types, each the element of the one before, ending in texts.
std::vector<uint8_t> ListChain(int n, TypeId first) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) {
    // For n = 2 and first = 1000, list 1000 has elements of type 1001, and list 1001 has texts.
    const std::vector<uint8_t> d = Msg(SliceDesc(first + i, i + 1 < n ? first + i + 1 : kStringId));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// `count` list types of texts, ids from `first` on.
std::vector<uint8_t> Lists(int count, TypeId first) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) {
    // These types do not refer to each other, so their number grows while the nesting stays at one
    // level.
    const std::vector<uint8_t> d = Msg(SliceDesc(first + i, kStringId));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

TEST_P(ReadersTest, SkipStepsBuildToTheirDepthLimit) {
  // A chain of n list types ending in texts builds its steps at depths 1 to n and its texts at
  // n + 1, without running out of stack: the texts at the limit pass, one step more fails.
  const int n = kMaxSkipDepth - 1;
  for (const auto& [length, error] :
       std::vector<std::pair<int, std::string>>{{n, ""}, {n + 1, "invalid nesting depth"}}) {
    SCOPED_TRACE(length);
    // Both values are empty lists, so any failure comes from building the steps for the type and
    // not from the data. The second copy checks that a failed build fails again in the same way.
    TestConnection c(Cat({ListChain(length, 1000), Msg(Wire().Int(1000).Uint(0).Uint(0)),
                          Msg(Wire().Int(1000).Uint(0).Uint(0))}),
                     GetParam());
    EXPECT_EQ(c.Skip().text(), error);
    EXPECT_EQ(c.Skip().text(), error);
  }
  // The same inside a value reader: a field without a local place.
  for (const auto& [length, error] :
       std::vector<std::pair<int, std::string>>{{n, ""}, {n + 1, "invalid nesting depth"}}) {
    SCOPED_TRACE(length);
    // Delta 2 goes straight to B and Junk is never sent. The chain still counts, because the steps
    // for skipping Junk are prepared together with the reader for Holder.
    TestConnection c(
        Cat({ListChain(length, 1000), Msg(StructDesc(999, "Holder", {{"Junk", 1000}, {"B", 6}})),
             Msg(Wire().Int(999).Uint(2).Str("b").Uint(0))}),
        GetParam());
    Inner in;
    EXPECT_EQ(c.Read(&in).text(), error);
    // When the build fails, nothing of the value has been read yet and B is still empty.
    EXPECT_EQ(in.B, error.empty() ? "b" : "");
  }
  // A stream may describe more types than that; one more than its bound is refused on arrival.
  const int most = static_cast<int>(kMaxReceivedTypes);
  for (const auto& [count, error] :
       std::vector<std::pair<int, std::string>>{{most, "strm: bad data: undefined type <nil>"},
                                                {most + 1, std::string(kTooManyTypesText)}}) {
    SCOPED_TRACE(count);
    // Id 900000 must stay outside the described ids, which run upward from 1000. With the allowed
    // number of types the skip gets as far as this value and reports it as undefined; with one
    // more, the descriptor itself is refused before the value is reached.
    TestConnection c(Cat({Lists(count, 1000), Msg(Wire().Int(900000).Uint(0))}), GetParam());
    EXPECT_EQ(c.Skip().text(), error);
  }
}

TEST(ReadersRoomTest, AListCountTakesNoMoreRoomThanItsMessageCanHold) {
  // A million elements claimed, one sent: room for the one byte left and one more at most.
  std::vector<int32_t> v;
  // 1 << 20 elements of 4 bytes would take 4 MiB if the count were believed. Runs once with the
  // connection's default settings, not once per runner.
  TestConnection c(
      Cat({Msg(SliceDesc(910, 2)), Msg(Wire().Int(910).Uint(0).Uint(1 << 20).Int(1))}));
  EXPECT_EQ(c.Read(&v).text(),
            "strm: decoding array or slice: length exceeds input size (1048576 elements)");
  // Capacity is checked and not size, because room reserved too early would remain in the vector
  // after the failed read.
  EXPECT_LE(v.capacity(), 2u);
}

}  // namespace
}  // namespace stream
