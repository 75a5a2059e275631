/*
 * Checks the cursor against bytes written out by hand or put together with the Wire builder. Most
 * tests walk a table of cases, build a new cursor for each one and compare the value, the error
 * text or the bytes left over. SCOPED_TRACE names the failing case by its hex text or its name, so
 * those should stay distinct. The error texts are compared in full, so a change of wording in the
 * cursor must be made here as well.
 */
#include "chat/stream/message_cursor.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>

#include "chat/stream/testing/wire_builder.h"

namespace stream {
namespace {

using testing::HexBytes;
using testing::Wire;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Covers the one-byte form, the counted form and the ways each can fail, together with how far the
// cursor has moved afterwards.
TEST(MessageCursorTest, ReadUnsigned) {
  struct Case {
    const char* hex;
    uint64_t want;
    std::string error;  // empty: success
    size_t left = 0;    // bytes left afterwards
  };
  // The first byte of a long form is the negated count: FF announces one byte, FE two, FB five and
  // F8 eight. F7 would announce nine and 80 would announce 128, both above the limit of eight, so
  // they fail whatever follows. In those failures only the count byte is consumed, which is why
  // the F7 case leaves 9 of its 10 bytes.
  const Case cases[] = {
      {"00", 0, ""},
      {"05", 5, ""},
      {"7F", 127, ""},
      {"FF 80", 128, ""},
      {"FF 05", 5, ""},  // longer than needed is fine
      {"FF FF", 255, ""},
      {"FE 01 00", 256, ""},
      {"FE 03 E8", 1000, ""},
      {"FE 00 05", 5, ""},  // leading zero bytes too
      {"FB 01 00 00 00 00", uint64_t{1} << 32, ""},
      {"F8 FF FF FF FF FF FF FF FF", kMaxU64, ""},
      {"05 06", 5, "", 1},
      {"", 0, "EOF"},
      {"80", 0, "strm: encoded unsigned integer out of range"},
      {"F7 00 00 00 00 00 00 00 00 00", 0, "strm: encoded unsigned integer out of range", 9},
      {"FE 01", 0, "strm: invalid uint data length 2: exceeds input size 1", 1},
      {"F8 01 02 03", 0, "strm: invalid uint data length 8: exceeds input size 3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> bytes = HexBytes(c.hex);
    MessageCursor m(bytes);
    uint64_t v = 0;
    base::Status s = m.ReadUnsigned(&v);
    EXPECT_EQ(s.text(), c.error);
    // On failure the value is not looked at; the cursor makes no promise about it.
    if (c.error.empty()) {
      EXPECT_EQ(v, c.want);
    }
    // Checked for failures too, since the cursor is not rewound and the consumed count byte is
    // part of its behaviour.
    EXPECT_EQ(m.remaining(), c.left);
  }
}

// The lowest bit is the sign and the remaining bits are the magnitude, complemented for negative
// numbers. 7F is 127: the low bit is set, the rest is 63, and its complement is -64. FF 80 is 128:
// the low bit is clear, so the value is 64.
TEST(MessageCursorTest, ReadSigned) {
  struct Case {
    const char* hex;
    int64_t want;
  };
  const Case cases[] = {
      {"00", 0},
      {"01", -1},
      {"02", 1},
      {"03", -2},
      {"7E", 63},
      {"7F", -64},
      {"FF 80", 64},
      {"FF 81", -65},
      {"FF 82", 65},
      {"FF 86", 67},
      {"FE 01 01", -129},
      {"F8 FF FF FF FF FF FF FF FF", std::numeric_limits<int64_t>::min()},
      {"F8 FF FF FF FF FF FF FF FE", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> bytes = HexBytes(c.hex);
    MessageCursor m(bytes);
    int64_t v = 0;
    ASSERT_TRUE(m.ReadSigned(&v).ok());
    EXPECT_EQ(v, c.want);
    EXPECT_TRUE(m.exhausted());
  }
}

// A count may equal the bytes left but not exceed them: 03 with three bytes behind it fits, 04
// with the same three does not.
TEST(MessageCursorTest, ReadLengthRefusesCountsThatDoNotFit) {
  struct Case {
    const char* hex;
    int64_t count;
    bool fits;
  };
  const Case cases[] = {
      {"00", 0, true},
      {"03 61 62 63", 3, true},
      {"03 61 62 63 64", 3, true},
      {"04 61 62 63", 4, false},
      {"F8 FF FF FF FF FF FF FF FF", -1, false},       // negative as signed
      {"FB 02 00 00 00 00", int64_t{1} << 33, false},  // never a valid count
      {"F8 80 00 00 00 00 00 00 00", std::numeric_limits<int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> bytes = HexBytes(c.hex);
    MessageCursor m(bytes);
    int64_t n = 0;
    // Starts as the opposite of the wanted answer, so a ReadLength that forgot to set it would
    // fail the test.
    bool fits = !c.fits;
    // A refused count is still a successful read; only *fits reports the refusal, and *count keeps
    // the number for the error text.
    ASSERT_TRUE(m.ReadLength(&n, &fits).ok());
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(fits, c.fits);
  }
}

// The count is printed as a signed number, so eight FF bytes show up as -1 in the error. An empty
// body and a cut-off count report the error of the number read, without the type name.
TEST(MessageCursorTest, ReadText) {
  struct Case {
    const char* hex;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {"05 61 6C 69 63 65", "alice", ""},
      {"00", "", ""},
      {"02 FF FE", "\xFF\xFE", ""},  // no check of the character encoding
      {"06 61 62", "", "strm: bad std::string slice length: 6"},
      {"F8 FF FF FF FF FF FF FF FF", "", "strm: bad std::string slice length: -1"},
      {"", "", "EOF"},
      {"FE 01", "", "strm: invalid uint data length 2: exceeds input size 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> bytes = HexBytes(c.hex);
    MessageCursor m(bytes);
    // A non-empty start value shows both that success replaces the old text, even with an empty
    // one, and that failure leaves it alone.
    std::string text = "untouched";
    base::Status s = m.ReadText("std::string", &text);
    EXPECT_EQ(s.text(), c.error);
    EXPECT_EQ(text, c.error.empty() ? c.want : "untouched");  // nothing kept on failure
  }
}

TEST(MessageCursorTest, SkipCountedAndSkipNumbers) {
  // Ten bytes: a counted run of three (4 bytes), the number 256 in its long form (3 bytes), the
  // numbers 5 and 6, and one last byte. The amounts left are therefore 6 after the first skip and
  // 1 after the three numbers.
  const std::vector<uint8_t> bytes = HexBytes("03 01 02 03 FE 01 00 05 06 09");
  MessageCursor m(bytes);
  ASSERT_TRUE(m.SkipCounted().ok());
  EXPECT_EQ(m.remaining(), 6u);
  ASSERT_TRUE(m.SkipUnsigned().ok());
  ASSERT_TRUE(m.SkipTwoUnsigned().ok());
  EXPECT_EQ(m.remaining(), 1u);
  m.Drop(1);
  EXPECT_TRUE(m.exhausted());

  // The count asks for four bytes and one is left. The error carries neither the count nor a type
  // name, unlike that of ReadText.
  const std::vector<uint8_t> short_bytes = HexBytes("04 01");
  MessageCursor s(short_bytes);
  EXPECT_EQ(s.SkipCounted().text(), "strm: slice length too large");
}

// One basic read: a kind, the bytes, and what it gives.
struct BasicCase {
  const char* name;
  Kind kind;
  Wire in;
  std::string error;  // empty: success, checked by `check`
  // Receives the address that ReadBasic wrote to. It is null in the cases that expect an error,
  // where there is no value to check.
  std::function<void(const void*)> check;
};

// T must be exactly the C++ type that the kind stores, because the check reads the output through
// a T pointer. That is why the narrow integers name it: a bare 127 would make T an int and read
// four bytes where ReadBasic wrote one.
template <class T>
std::function<void(const void*)> Is(T want) {
  return [want](const void* v) { EXPECT_EQ(*static_cast<const T*>(v), want); };
}

// Takes the narrow kinds to the edge of their range and one step past it, where the given range
// text must come back unchanged, without the "strm: " prefix that malformed input gets.
TEST(MessageCursorTest, ReadBasicChecksTheLocalRange) {
  // Checked before the table is built, since the cases use this text as their expected error.
  const std::string range = OutOfRangeText("X");
  ASSERT_EQ(range, "value for \"X\" out of range");
  const double inf = std::numeric_limits<double>::infinity();
  // The float64 cases spell out the reversed bytes: 1.0 is 0x3FF0000000000000, which reversed is
  // 0xF03F and is sent as FE F0 3F. The float32 limit is about 3.4e38, so -1e39 is refused, while
  // infinity passes and 1e-300 rounds to zero.
  const BasicCase cases[] = {
      {"bool 0", Kind::kBool, Wire().Uint(0), "", Is(false)},
      {"bool 1", Kind::kBool, Wire().Uint(1), "", Is(true)},
      {"bool 2 is true", Kind::kBool, Wire().Uint(2), "", Is(true)},
      {"int8 max", Kind::kInt8, Wire().Int(127), "", Is<int8_t>(127)},
      {"int8 min", Kind::kInt8, Wire().Int(-128), "", Is<int8_t>(-128)},
      {"int8 128", Kind::kInt8, Wire().Int(128), range, nullptr},
      {"int8 -129", Kind::kInt8, Wire().Int(-129), range, nullptr},
      {"int16 max", Kind::kInt16, Wire().Int(32767), "", Is<int16_t>(32767)},
      {"int16 -32769", Kind::kInt16, Wire().Int(-32769), range, nullptr},
      {"int32 min", Kind::kInt32, Wire().Int(-2147483648LL), "", Is<int32_t>(INT32_MIN)},
      {"int32 2^31", Kind::kInt32, Wire().Int(2147483648LL), range, nullptr},
      {"int64 min", Kind::kInt64, Wire().Int(INT64_MIN), "", Is<int64_t>(INT64_MIN)},
      {"uint8 255", Kind::kUint8, Wire().Uint(255), "", Is<uint8_t>(255)},
      {"uint8 256", Kind::kUint8, Wire().Uint(256), range, nullptr},
      {"uint16 65535", Kind::kUint16, Wire().Uint(65535), "", Is<uint16_t>(65535)},
      {"uint16 65536", Kind::kUint16, Wire().Uint(65536), range, nullptr},
      {"uint32 max", Kind::kUint32, Wire().Uint(UINT32_MAX), "", Is<uint32_t>(UINT32_MAX)},
      {"uint32 2^32", Kind::kUint32, Wire().Uint(uint64_t{1} << 32), range, nullptr},
      {"uint64 max", Kind::kUint64, Wire().Uint(kMaxU64), "", Is<uint64_t>(kMaxU64)},
      {"float64 1.0", Kind::kFloat64, Wire().Hex("FE F0 3F"), "", Is(1.0)},
      {"float64 17.0", Kind::kFloat64, Wire().Hex("FE 31 40"), "", Is(17.0)},
      {"float64 -2.5", Kind::kFloat64, Wire().Hex("FE 04 C0"), "", Is(-2.5)},
      {"float64 0", Kind::kFloat64, Wire().Hex("00"), "", Is(0.0)},
      {"float32 1.5", Kind::kFloat32, Wire().Float(1.5), "", Is(1.5f)},
      {"float32 max", Kind::kFloat32, Wire().Float(FLT_MAX), "", Is(FLT_MAX)},
      {"float32 too large", Kind::kFloat32, Wire().Float(1e300), range, nullptr},
      {"float32 too large negative", Kind::kFloat32, Wire().Float(-1e39), range, nullptr},
      {"float32 infinity", Kind::kFloat32, Wire().Float(inf), "",
       Is(std::numeric_limits<float>::infinity())},
      {"float32 too small", Kind::kFloat32, Wire().Float(1e-300), "", Is(0.0f)},
      {"complex128", Kind::kComplex128, Wire().Float(1.0).Float(-2.5), "",
       Is(std::complex<double>(1.0, -2.5))},
      {"complex64", Kind::kComplex64, Wire().Float(0.5).Float(2), "",
       Is(std::complex<float>(0.5f, 2.0f))},
      {"complex64 imaginary too large", Kind::kComplex64, Wire().Float(0.5).Float(1e300), range,
       nullptr},
      {"text", Kind::kString, Wire().Str("hi"), "", Is(std::string("hi"))},
      {"text too long", Kind::kString, Wire().Uint(3).Hex("68 69"), "strm: bad T slice length: 3",
       nullptr},
      {"bytes", Kind::kBytes, Wire().Str("\x01\x02"), "", Is(std::vector<uint8_t>{1, 2})},
      {"bytes too long", Kind::kBytes, Wire().Uint(3), "strm: bad T slice length: 3", nullptr},
      {"end of message", Kind::kInt32, Wire(), "EOF", nullptr},
  };
  for (const BasicCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCursor m(c.in.bytes());
    // Raw room, aligned for the numeric and complex kinds. Texts and byte lists need a constructed
    // object to be assigned to, so those two kinds are pointed at real variables below.
    alignas(std::max_align_t) unsigned char storage[64] = {};
    void* out = storage;
    std::string text;
    std::vector<uint8_t> bytes;
    if (c.kind == Kind::kString) out = &text;
    if (c.kind == Kind::kBytes) out = &bytes;
    base::Status s = m.ReadBasic(c.kind, out, range, "T");
    EXPECT_EQ(s.text(), c.error);
    if (s.ok()) {
      c.check(out);
      EXPECT_TRUE(m.exhausted());
    }
  }
}

// Kept apart from the table because NaN is not equal to itself, so the equality check made by Is
// could not confirm it.
TEST(MessageCursorTest, Float32NaNPasses) {
  const Wire w = Wire().Float(std::numeric_limits<double>::quiet_NaN());
  MessageCursor m(w.bytes());
  float f = 0;
  ASSERT_TRUE(m.ReadBasic(Kind::kFloat32, &f, "r", "float").ok());
  EXPECT_TRUE(std::isnan(f));
}

}  // namespace
}  // namespace stream
