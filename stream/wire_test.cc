/*
 * Checks the wire forms against their exact bytes in hex, so that a change of format shows even
 * where writer and reader still agree. The forms are written through both overloads, std::string
 * and ByteBuffer, which must give the same bytes, and the integer forms are also turned back into
 * their values. The last test follows a ByteBuffer through growth and cutting back.
 */
#include "chat/stream/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chat/stream/testing/hex.h"

namespace stream {
namespace {

// The values sit on both sides of the points where the form gets longer. 127 is its own byte,
// while 128 needs a count byte; 255 still takes the inline path, and 256 goes to
// EncodeUnsignedSlow.
TEST(WireTest, UnsignedForm) {
  struct Case {
    uint64_t v;
    std::string want;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {1000, "FE 03 E8"},
      {65535, "FE FF FF"},
      {65536, "FD 01 00 00"},
      {uint64_t{1} << 32, "FB 01 00 00 00 00"},
      {(uint64_t{1} << 56) - 1, "F9 FF FF FF FF FF FF FF"},
      {uint64_t{1} << 56, "F8 01 00 00 00 00 00 00 00"},
      {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // The leading x shows that the form is appended and does not replace what the string holds.
    std::string buf = "x";
    PutUnsigned(&buf, c.v);
    EXPECT_EQ(Hex(buf.substr(1)), c.want);
    ByteBuffer bb;
    PutUnsigned(&bb, c.v);
    EXPECT_EQ(Hex(bb.view()), c.want);
    uint8_t raw[kMaxUnsignedLength];
    const size_t n = EncodeUnsigned(c.v, raw);
    EXPECT_EQ(Hex({raw, n}), c.want);
    const ParsedUnsigned p = ParseUnsigned({raw, n});
    EXPECT_EQ(p.result, ParsedUnsigned::kOk);
    EXPECT_EQ(p.length, n);
    EXPECT_EQ(p.value, c.v);
  }
}

// What the readers of lengths, counts and type ids tell apart: a value, a form cut short (and
// how many bytes it needs), a count byte that announces too many bytes, a value above the bound.
TEST(WireTest, ParseUnsignedOutcomes) {
  struct Case {
    const char* bytes;
    uint64_t max;
    ParsedUnsigned want;
  };
  constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();
  // FB announces five value bytes, so the form is 6 long. The bound itself is accepted: 2^33 - 1
  // passes, and 2^33 is refused with its value still reported.
  const Case cases[] = {
      {"", kAny, {ParsedUnsigned::kShort, 1, 0}},
      {"05 AA", kAny, {ParsedUnsigned::kOk, 1, 5}},     // nothing read past the form
      {"FE 00 05", kAny, {ParsedUnsigned::kOk, 3, 5}},  // a longer form than needed
      {"FE 03", kAny, {ParsedUnsigned::kShort, 3, 0}},
      {"F8 01 02", kAny, {ParsedUnsigned::kShort, 9, 0}},
      {"F7 00 00 00 00 00 00 00 00 00", kAny, {ParsedUnsigned::kBadCount, 1, 0}},
      {"80", kAny, {ParsedUnsigned::kBadCount, 1, 0}},
      {"FB 02 00 00 00 00", kMaxByteCount - 1, {ParsedUnsigned::kTooLarge, 6, kMaxByteCount}},
      {"FB 01 FF FF FF FF", kMaxByteCount - 1, {ParsedUnsigned::kOk, 6, kMaxByteCount - 1}},
      {"7F", 126, {ParsedUnsigned::kTooLarge, 1, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::vector<uint8_t> in = Unhex(c.bytes);
    const ParsedUnsigned p = ParseUnsigned(in, c.max);
    EXPECT_EQ(p.result, c.want.result);
    EXPECT_EQ(p.length, c.want.length);
    // The other results carry no decoded value to compare.
    if (p.result == ParsedUnsigned::kOk || p.result == ParsedUnsigned::kTooLarge) {
      EXPECT_EQ(p.value, c.want.value);
    }
  }
}

TEST(WireTest, SignedForm) {
  struct Case {
    int64_t v;
    std::string want;
  };
  // One byte reaches from -64 to 63: 63 becomes 126 and -64 becomes 63 * 2 + 1 = 127. Their
  // neighbours 64 and -65 become 128 and 129 and need two.
  const Case cases[] = {
      {0, "00"},
      {1, "02"},
      {-1, "01"},
      {2, "04"},
      {-2, "03"},
      {63, "7E"},
      {-64, "7F"},
      {64, "FF 80"},
      {-65, "FF 81"},
      {65, "FF 82"},
      {67, "FF 86"},
      {-129, "FE 01 01"},
      {std::numeric_limits<int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
      {std::numeric_limits<int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    std::string buf;
    PutSigned(&buf, c.v);
    EXPECT_EQ(Hex(buf), c.want);
    ByteBuffer bb;
    PutSigned(&bb, c.v);
    EXPECT_EQ(Hex(bb.view()), c.want);
    EXPECT_EQ(UnsignedToSigned(SignedToUnsigned(c.v)), c.v);
  }
}

TEST(WireTest, FloatForm) {
  struct Case {
    double v;
    std::string want;
  };
  // 17.0 has the bits 4031000000000000, which reversed are just 3140, two value bytes. Negative
  // zero keeps its sign bit, which lands in the low byte as 80.
  const Case cases[] = {
      {0.0, "00"},
      {-0.0, "FF 80"},
      {1.0, "FE F0 3F"},
      {17.0, "FE 31 40"},
      {-2.5, "FE 04 C0"},
      {1.5, "FE F8 3F"},
      {std::numeric_limits<double>::quiet_NaN(), "FE F8 7F"},
      {0.1, "F8 9A 99 99 99 99 99 B9 3F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    std::string buf;
    PutFloat(&buf, c.v);
    EXPECT_EQ(Hex(buf), c.want);
    ByteBuffer bb;
    PutFloat(&bb, c.v);
    EXPECT_EQ(Hex(bb.view()), c.want);
  }
}

TEST(WireTest, BoolComplexAndText) {
  std::string buf;
  PutBool(&buf, true);
  PutBool(&buf, false);
  PutComplex(&buf, {1.0, -2.5});
  PutString(&buf, "");
  PutString(&buf, "ann");
  EXPECT_EQ(Hex(buf), "01 00 FE F0 3F FE 04 C0 00 03 61 6E 6E");
  ByteBuffer bb;
  PutBool(&bb, true);
  PutBool(&bb, false);
  PutComplex(&bb, {1.0, -2.5});
  PutString(&bb, "");
  PutString(&bb, "ann");
  EXPECT_EQ(Hex(bb.view()), Hex(buf));
  buf.clear();
  // 200 is past the one-byte form, so two length bytes and 200 of text make 202.
  PutString(&buf, std::string(200, 'a'));
  EXPECT_EQ(Hex(buf.substr(0, 3)), "FF C8 61");
  EXPECT_EQ(buf.size(), 202u);
}

TEST(WireTest, ByteBufferKeepsBytesAcrossGrowthAndCutsBack) {
  ByteBuffer bb;
  bb.Resize(9);
  EXPECT_EQ(Hex(bb.view()), "00 00 00 00 00 00 00 00 00");
  std::string want(9, '\0');
  // Each round adds 3 bytes, 15009 in the end, so the buffer has to move several times from its
  // first 256.
  for (int i = 0; i < 5000; ++i) {
    PutString(&bb, "ab");
    // The literal is split because a hex escape also takes in the hex digits after it, and a and b
    // are hex digits.
    want +=
        "\x02"
        "ab";
  }
  EXPECT_EQ(bb.view(), want);
  const uint8_t* before = bb.data();
  bb.Resize(9);
  EXPECT_EQ(bb.size(), 9u);
  PutString(&bb, "ab");
  EXPECT_EQ(bb.data(), before);  // cutting back keeps the memory
  EXPECT_EQ(bb.view(), std::string(9, '\0') +
                           "\x02"
                           "ab");
}

}  // namespace
}  // namespace stream
