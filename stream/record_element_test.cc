/*
 * Checks the bytes of single record elements from two sides: against hex written out by hand, and
 * against the element cut from a one-record list that StreamEncoder writes. Both arrive as hex
 * text, so a mismatch shows the bytes themselves. The same bytes are then read into a fresh record
 * and its fields compared. The remaining tests cover failures: a record that cannot be written, a
 * record type that cannot be read, and malformed elements with their exact error texts.
 */
#include "chat/stream/record_element.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chat/stream/encoder.h"
#include "chat/stream/testing/hex.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/timestamp.h"
#include "chat/stream/type_registry.h"

namespace stream {
namespace {

using testing::Message;
using testing::Node;
using testing::Request;

// The binary form of 1970-01-01 00:00:00.5 in a zone one hour east.
constexpr const char* kHalfSecond = "01 00 00 00 0E 77 91 F7 00 1D CD 65 00 00 3C";
Timestamp HalfSecond() { return Timestamp::FromUnix(0, 500'000'000, Zone::Fixed(3600)); }

// Each copy ends in a space, so the result joins onto hex text on both sides: Repeat("78", 2)
// gives "78 78 ".
std::string Repeat(const char* hex_byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(hex_byte).append(" ");
  return out;
}

// The last message an encoder writes, raw.
class LastMessage final : public Destination {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    // Replaces what the previous Write left, so the descriptor messages written ahead of a value
    // drop out and its own message remains.
    last.assign(bytes.begin(), bytes.end());
    return base::Status();
  }
  std::vector<uint8_t> last;
};

// The bytes of the one element of `one` (a list of one record) as the StreamEncoder writes the
// list: its value message after the length, the list's id, the delta 00 and the count 01.
template <class R>
std::string EncodersElement(const std::vector<R>& one) {
  // A fresh registry and encoder for each call, so no ids or sent descriptors carry over from one
  // case to the next.
  TypeRegistry registry;
  LastMessage dest;
  StreamEncoder encoder(&dest, &registry);
  EXPECT_TRUE(encoder.WriteValue(one).ok());
  std::span<const uint8_t> m = dest.last;
  // ParseUnsigned(m).length is the number of bytes the number takes, not its value, so each step
  // skips exactly one number, whether it takes one byte or several.
  m = m.subspan(ParseUnsigned(m).length);  // the length
  m = m.subspan(ParseUnsigned(m).length);  // the list's id
  EXPECT_EQ(Hex(m.first(2)), "00 01");
  return Hex(m.subspan(2));
}

template <class R>
std::string Appended(const R& record) {
  ByteBuffer out;
  // EXPECT rather than ASSERT, which needs a function returning void. After a failure the buffer
  // is empty again, and the caller's comparison fails too.
  EXPECT_TRUE(AppendRecordElement(record, &out).ok());
  return Hex({out.data(), out.size()});
}

struct MessageCase {
  const char* name;
  Message message;
  std::string want;  // hex
};

// A delta counts from the last field written, so an empty field makes the next delta larger: with
// "ann" and no Content the timestamp follows as 02, and with both texts empty as 03.
TEST(RecordElementTest, MessagesTakeTheEncodersBytesAndReadBack) {
  const std::string half(kHalfSecond);
  const MessageCase cases[] = {
      {"all three fields",
       {"ann", "hello", HalfSecond()},
       "01 03 61 6E 6E 01 05 68 65 6C 6C 6F 01 0F " + half + " 00"},
      {"an empty Content", {"ann", "", HalfSecond()}, "01 03 61 6E 6E 02 0F " + half + " 00"},
      {"an empty UserID starts with delta 02",
       {"", "hi", HalfSecond()},
       "02 02 68 69 01 0F " + half + " 00"},
      {"the timestamp alone", {"", "", HalfSecond()}, "03 0F " + half + " 00"},
      {"the zero timestamp is left out", {"ann", "hi", {}}, "01 03 61 6E 6E 01 02 68 69 00"},
      {"nothing at all", {}, "00"},
      {"a UTC timestamp",
       {"a", "", Timestamp::FromUnix(0, 0, Zone::Utc())},
       "01 01 61 02 0F 01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF 00"},
      {"a 16-byte timestamp: +5:30:15",
       {"a", "", Timestamp::FromUnix(0, 0, Zone::Fixed(5 * 3600 + 30 * 60 + 15))},
       "01 01 61 02 10 02 00 00 00 0E 77 91 F7 00 00 00 00 00 01 4A 0F 00"},
      {"a 16-byte timestamp: 59 seconds west",
       {"", "", Timestamp::FromUnix(0, 0, Zone::Fixed(-59))},
       "03 10 02 00 00 00 0E 77 91 F7 00 00 00 00 00 00 00 C5 00"},
      {"a text of 127 bytes has a one-byte count",
       {"", std::string(127, 'x'), {}},
       "02 7F " + Repeat("78", 127) + "00"},
      {"a text of 128 bytes has the count FF 80",
       {"", std::string(128, 'x'), {}},
       "02 FF 80 " + Repeat("78", 128) + "00"},
      {"bytes that look like framing travel as they are",
       {std::string("\x00\xFF", 2), std::string("\x80\n", 2), {}},
       "01 02 00 FF 01 02 80 0A 00"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Appended(c.message);
    EXPECT_EQ(bytes, c.want);
    // The literal fixes the form itself; this comparison fails if the element and list paths ever
    // drift apart.
    EXPECT_EQ(bytes, EncodersElement(std::vector<Message>{c.message}));

    const std::vector<uint8_t> raw = Unhex(bytes);
    // Must start out empty: Read leaves fields the element does not carry untouched, so an old
    // value would survive where c.message has an empty one.
    Message back;
    ASSERT_TRUE(ReadRecordElement(raw, &back).ok());
    EXPECT_EQ(back.UserID, c.message.UserID);
    EXPECT_EQ(back.Content, c.message.Content);
    EXPECT_EQ(Appended(back), bytes);  // the same instant and offset
  }
}

TEST(RecordElementTest, OtherRecordsAlike) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Numbers up to 127 take one byte. Larger ones start with their byte count negated: 128 is FF
  // (-1) then 80, and kMax is F8 (-8) then eight FF.
  const struct {
    Request request;
    std::string want;
  } requests[] = {
      {{"", 0}, "00"},
      {{"", 127}, "02 7F 00"},
      {{"", 128}, "02 FF 80 00"},
      {{"x", kMax}, "01 01 78 01 F8 FF FF FF FF FF FF FF FF 00"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Appended(c.request), c.want);
    EXPECT_EQ(Appended(c.request), EncodersElement(std::vector<Request>{c.request}));
    Request back;
    ASSERT_TRUE(ReadRecordElement(Unhex(c.want), &back).ok());
    EXPECT_EQ(back.ServiceMethod, c.request.ServiceMethod);
    EXPECT_EQ(back.Seq, c.request.Seq);
  }

  // A record that contains itself, through a list and a reference, is written alike; it is not
  // read back (its reader is one that may wait).
  std::vector<Node> one(1);
  one[0].Name = "a";
  one[0].Children.emplace_back().Name = "b";
  one[0].Next = std::make_unique<Node>();
  one[0].Next->Name = "c";
  // In order: 01 01 61 is Name "a"; 01 01 is Children with a count of one; 01 01 62 00 is that
  // child; 01 is the delta to Next, whose record 01 01 63 00 follows with no mark for the
  // reference; the last 00 ends the outer record.
  const std::string want = "01 01 61 01 01 01 01 62 00 01 01 01 63 00 00";
  EXPECT_EQ(Appended(one[0]), want);
  EXPECT_EQ(EncodersElement(one), want);
  Node back;
  // Building the reader fails before any of the element is parsed, and the form keeps that status,
  // so later reads of a Node fail alike.
  EXPECT_EQ(ReadRecordElement(Unhex(want), &back).text(),
            "strm: internal error: reader out of order");
}

TEST(RecordElementTest, AppendingAddsToTheBufferOrLeavesItAsItWas) {
  ByteBuffer out;
  // A byte already in the buffer shows that Append adds behind existing content and, on failure,
  // cuts back to the earlier size rather than to zero.
  out.Push(0xAA);
  ASSERT_TRUE(AppendRecordElement(Request{"x", 1}, &out).ok());
  EXPECT_EQ(Hex({out.data(), out.size()}), "AA 01 01 78 01 01 00");
  // An offset between one and two minutes west has no binary form.
  const Message odd{"a", "b", Timestamp::FromUnix(0, 0, Zone::Fixed(-90))};
  // "a" and "b" come before the timestamp in the record, so the failure arises only after them;
  // the buffer must still end at its earlier seven bytes.
  EXPECT_EQ(AppendRecordElement(odd, &out).text(), kUnexpectedZoneOffset);
  EXPECT_EQ(Hex({out.data(), out.size()}), "AA 01 01 78 01 01 00");
}

TEST(RecordElementTest, ReadingTakesTheDecodersRules) {
  const struct {
    const char* name;
    std::string element;
    std::string error;
  } cases[] = {
      {"ends with its bytes, without the terminator", "01 03 61 6E 6E", ""},
      {"bytes after the terminator are not read", "01 03 61 6E 6E 00 FF FF", ""},
      {"a timestamp of version 3", "03 02 03 00 00", "Time.UnmarshalBinary: unsupported version"},
      {"a delta past the last field", "04 00", "strm: bad data: field numbers out of bounds"},
      {"a delta of 2^63", "F8 80 00 00 00 00 00 00 00 00",
       "strm: decode: corrupted data: negative delta"},
      {"a text longer than the element", "01 05 61 62", "strm: bad std::string slice length: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message back;
    EXPECT_EQ(ReadRecordElement(Unhex(c.element), &back).text(), c.error);
    // An empty error marks a case that must succeed. After a failure the record's contents are
    // left unchecked.
    if (c.error.empty()) {
      EXPECT_EQ(back.UserID, "ann");
    }
  }
}

}  // namespace
}  // namespace stream
