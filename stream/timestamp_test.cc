/*
 * Pins the binary form of Timestamp byte by byte, then the way back, the refusals and the zero
 * test. Expected bytes are written out as hex, so an error made alike in encoder and decoder still
 * shows. Results that depend on the machine's own zone are compared with LocalOffsetAt rather than
 * with fixed numbers, so that the tests can run in different zones.
 */
#include "chat/stream/timestamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/stream/testing/hex.h"

namespace stream {
namespace {

constexpr int64_t kEpoch = kUnixToInternal;  // the Unix epoch in internal seconds

TEST(TimestampTest, EncodesBinaryForm) {
  struct Case {
    const char* name;
    Timestamp t;
    std::string want;
  };
  // The layout is version, 8 bytes of seconds, 4 of nanoseconds, 2 of offset minutes and, in
  // version 2, one of leftover seconds. 0E 77 91 F7 00 is 62,135,596,800, the epoch; 01 4A 0F is
  // 330 minutes and 15 seconds. UTC and a fixed offset of 0 differ only in the minutes, FF FF
  // against 00 00.
  const Case cases[] = {
      {"epoch UTC", {kEpoch, 0, Zone::Utc()}, "01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF"},
      {"epoch offset 0",
       {kEpoch, 0, Zone::Fixed(0)},
       "01 00 00 00 0E 77 91 F7 00 00 00 00 00 00 00"},
      {"year one UTC", {0, 0, Zone::Utc()}, "01 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"},
      {"half second, one hour east",
       {kEpoch, 500'000'000, Zone::Fixed(3600)},
       "01 00 00 00 0E 77 91 F7 00 1D CD 65 00 00 3C"},
      {"+5h30m15s",
       {kEpoch, 0, Zone::Fixed(5 * 3600 + 30 * 60 + 15)},
       "02 00 00 00 0E 77 91 F7 00 00 00 00 00 01 4A 0F"},
      {"30 s west",
       {kEpoch, 0, Zone::Fixed(-30)},
       "02 00 00 00 0E 77 91 F7 00 00 00 00 00 00 00 E2"},
      {"59 s west",
       {kEpoch, 0, Zone::Fixed(-59)},
       "02 00 00 00 0E 77 91 F7 00 00 00 00 00 00 00 C5"},
      {"120 s west",
       {kEpoch, 0, Zone::Fixed(-120)},
       "01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FE"},
      {"before 1970",
       {kEpoch - 1, 999'999'999, Zone::Utc()},
       "01 00 00 00 0E 77 91 F6 FF 3B 9A C9 FF FF FF"},
      {"most minutes east",
       {kEpoch, 0, Zone::Fixed(32767 * 60)},
       "01 00 00 00 0E 77 91 F7 00 00 00 00 00 7F FF"},
      {"most minutes west",
       {kEpoch, 0, Zone::Fixed(-32768 * 60)},
       "01 00 00 00 0E 77 91 F7 00 00 00 00 00 80 00"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(EncodeTimestamp(c.t, &out).ok());
    EXPECT_EQ(Hex(out), c.want);
  }
}

TEST(TimestampTest, LocalZoneWritesItsOffsetEvenWhenZero) {
  Timestamp t{kEpoch, 0, Zone::Local()};
  std::string out;
  ASSERT_TRUE(EncodeTimestamp(t, &out).ok());
  // Unix second 0 is the same instant as kEpoch, so both encodings use the same offset.
  const int32_t offset = LocalOffsetAt(0);
  Timestamp fixed{kEpoch, 0, Zone::Fixed(offset)};
  std::string want;
  ASSERT_TRUE(EncodeTimestamp(fixed, &want).ok());
  EXPECT_EQ(Hex(out), Hex(want));
  // FF FF is kept for the UTC kind. A local zone that happens to be at offset 0 must write 00 00
  // instead.
  EXPECT_NE(out.substr(13, 2), std::string("\xFF\xFF", 2));
}

TEST(TimestampTest, RefusesUnencodableOffsets) {
  // The first three truncate to -1 minute, which is taken by UTC; the last two are one minute
  // beyond the range of a signed 16-bit count on either side.
  const int32_t offsets[] = {-60, -90, -119, 32768 * 60, -32769 * 60};
  for (int32_t offset : offsets) {
    SCOPED_TRACE(offset);
    // Text already present shows that a refusal neither appends nor clears.
    std::string out = "keep";
    base::Status s = EncodeTimestamp({kEpoch, 0, Zone::Fixed(offset)}, &out);
    EXPECT_EQ(s.text(), "Time.MarshalBinary: unexpected zone offset");
    EXPECT_EQ(out, "keep");
  }
}

TEST(TimestampTest, DecodeErrorsLeaveTargetUnchanged) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The row 03 00 is wrong in both version and length, and so pins which error wins. The two 15-
  // and 16-byte length rows show that each version accepts only its own size.
  const Case cases[] = {
      {"empty", "", "Time.UnmarshalBinary: no data"},
      {"version 3, length 2", "03 00", "Time.UnmarshalBinary: unsupported version"},
      {"version 0", "00 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF",
       "Time.UnmarshalBinary: unsupported version"},
      {"version 2 in 15 bytes", "02 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF",
       "Time.UnmarshalBinary: invalid length"},
      {"version 1 in 16 bytes", "01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF 00",
       "Time.UnmarshalBinary: invalid length"},
      {"version 1 alone", "01", "Time.UnmarshalBinary: invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Differs from a default Timestamp in each field, so a partial write or a reset would be
    // noticed.
    const Timestamp before{12345, 678, Zone::Fixed(3600)};
    Timestamp t = before;
    std::vector<uint8_t> bytes = Unhex(c.bytes);
    EXPECT_EQ(DecodeTimestamp(bytes, &t).text(), c.want);
    EXPECT_EQ(t, before);
  }
}

TEST(TimestampTest, DecodesInstantAndZone) {
  const int32_t local_at_epoch = LocalOffsetAt(0);
  // An offset that the local zone does not have at the epoch.
  const int32_t other = local_at_epoch == 3600 ? 7200 : 3600;
  struct Case {
    const char* name;
    Timestamp t;
    Zone want_zone;
  };
  // The zone wanted may differ from the zone encoded: the local offset goes in as Fixed and comes
  // back as Local. The far past row makes the decoder look up the local offset at a saturated
  // instant.
  const Case cases[] = {
      {"UTC", {kEpoch, 0, Zone::Utc()}, Zone::Utc()},
      {"local offset", {kEpoch, 0, Zone::Fixed(local_at_epoch)}, Zone::Local()},
      {"other offset", {kEpoch, 500'000'000, Zone::Fixed(other)}, Zone::Fixed(other)},
      {"30 s west", {kEpoch, 0, Zone::Fixed(-30)}, Zone::Fixed(-30)},
      {"+5h30m15s", {kEpoch, 0, Zone::Fixed(19815)}, Zone::Fixed(19815)},
      {"year one", {0, 0, Zone::Utc()}, Zone::Utc()},
      {"far past", {INT64_MIN, 0, Zone::Fixed(other)}, Zone::Fixed(other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    ASSERT_TRUE(EncodeTimestamp(c.t, &bytes).ok());
    // Starts with values that no row expects, so a field the decoder failed to set would show.
    Timestamp got{1, 2, Zone::Fixed(5)};
    ASSERT_TRUE(
        DecodeTimestamp({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &got).ok());
    // Compared field by field, because the zone may rightly differ from the one in c.t.
    EXPECT_EQ(got.seconds, c.t.seconds);
    EXPECT_EQ(got.nanos, c.t.nanos);
    EXPECT_EQ(got.zone, c.want_zone);
  }
}

TEST(TimestampTest, DecodesOffsetMinusSixtyAsUtc) {
  // Version 2 with minutes 0 and seconds -60 is the same offset as the UTC mark.
  Timestamp t;
  // C4 is -60 as a signed byte. The encoder never produces this form, as it refuses an offset of
  // -60, so the bytes are given by hand.
  ASSERT_TRUE(DecodeTimestamp(Unhex("02 00 00 00 0E 77 91 F7 00 00 00 00 00 00 00 C4"), &t).ok());
  EXPECT_EQ(t.zone, Zone::Utc());
}

TEST(TimestampTest, FromUnixKeepsNanosecondsNonNegative) {
  // One nanosecond before the epoch belongs to the second before it, so the seconds round down,
  // not toward zero.
  Timestamp t = Timestamp::FromUnix(0, -1, Zone::Utc());
  EXPECT_EQ(t.seconds, kEpoch - 1);
  EXPECT_EQ(t.nanos, 999'999'999);
  EXPECT_EQ(t.UnixSeconds(), -1);
  t = Timestamp::FromUnix(10, 2'500'000'000, Zone::Utc());
  EXPECT_EQ(t.UnixSeconds(), 12);
  EXPECT_EQ(t.nanos, 500'000'000);
}

TEST(TimestampTest, EarliestDecodableInstantReEncodesInTheLocalZone) {
  // Offset minutes 00 00 may decode as the local zone, whose offset is then looked up at an
  // instant before the Unix count's range.
  const std::vector<uint8_t> bytes = Unhex("01 80 00 00 00 00 FA FF 27 00 00 00 00 00 00");
  Timestamp t;
  ASSERT_TRUE(DecodeTimestamp(bytes, &t).ok());
  EXPECT_EQ(t.UnixSeconds(), INT64_MIN);
  Timestamp local = t;
  // Set by hand, since on a machine whose offset is not 0 the decoder gives Fixed(0), and encoding
  // that needs no lookup.
  local.zone = Zone::Local();
  std::string out;
  ASSERT_TRUE(EncodeTimestamp(local, &out).ok());
  // Compares seconds and nanoseconds only; the offset bytes after them depend on the machine's
  // zone.
  EXPECT_EQ(out.substr(1, 12), std::string(bytes.begin() + 1, bytes.begin() + 13));
}

TEST(TimestampTest, NowIsLocalAndNotZero) {
  Timestamp t = Timestamp::Now();
  EXPECT_EQ(t.zone, Zone::Local());
  EXPECT_FALSE(t.IsZero());
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1'000'000'000);
  // A plain lower bound, which relies on the machine's clock being set.
  EXPECT_GT(t.UnixSeconds(), 1'600'000'000);
}

TEST(TimestampTest, OnlyTheDefaultIsZero) {
  EXPECT_TRUE(Timestamp().IsZero());
  EXPECT_FALSE((Timestamp{0, 0, Zone::Local()}).IsZero());
  // Offset 0 is not enough to be zero: the kind must be UTC, as the two encode differently.
  EXPECT_FALSE((Timestamp{0, 0, Zone::Fixed(0)}).IsZero());
  EXPECT_FALSE((Timestamp{0, 1, Zone::Utc()}).IsZero());
}

TEST(TimestampTest, DescribesItselfAsSelfEncodedTime) {
  // TypeOf finds the description through the static StreamType member, as it does for records.
  const TypeInfo& t = TypeOf<Timestamp>();
  EXPECT_EQ(t.kind, Kind::kSelfEncoded);
  EXPECT_EQ(t.self_encoding, SelfEncoding::kStream);
  EXPECT_EQ(t.plain_name, "Time");
  EXPECT_EQ(t.name, "stream::Timestamp");
}

}  // namespace
}  // namespace stream
