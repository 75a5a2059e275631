// Feeds arbitrary bytes to the timestamp's binary form, both ways.
//
// Decoding: a failure must carry the text its first failing check names and leave the target
// untouched; a success must decode to a timestamp whose own binary form decodes back to the same
// instant and zone. Encoding: a timestamp built from the bytes (instant, nanoseconds, zone kind
// and offset) must encode to 15 or 16 bytes that decode back to it, or fail only for an offset
// whose minutes have no binary form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "chat/stream/timestamp.h"

namespace {

using base::Status;
using stream::Timestamp;
using stream::Zone;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "timestamp_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The text the decoder must give for `data`, or empty when it must succeed.
std::string_view ExpectedDecodeError(std::span<const uint8_t> data) {
  if (data.empty()) return "Time.UnmarshalBinary: no data";
  if (data[0] != 1 && data[0] != 2) return "Time.UnmarshalBinary: unsupported version";
  if (data.size() != (data[0] == 1 ? 15u : 16u)) return "Time.UnmarshalBinary: invalid length";
  return {};
}

uint64_t BigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Zones compare by the offset they show at the instant: a decoded fixed zone equal to the local
// offset comes back as the local zone.
bool SameShownZone(const Timestamp& a, const Timestamp& b) {
  if ((a.zone.kind == Zone::Kind::kUtc) != (b.zone.kind == Zone::Kind::kUtc)) return false;
  return a.Offset() == b.Offset();
}

void CheckDecode(std::span<const uint8_t> data) {
  const Timestamp sentinel{12345, 678, Zone::Fixed(3600)};
  Timestamp t = sentinel;
  Status s = stream::DecodeTimestamp(data, &t);
  std::string_view want = ExpectedDecodeError(data);
  if (!want.empty()) {
    if (s.ok() || s.text() != want) Fail("wrong decode error:", s.text());
    if (!(t == sentinel)) Fail("a failed decode changed its target");
    return;
  }
  if (!s.ok()) Fail("a well-formed binary form failed to decode:", s.text());
  if (t.seconds != static_cast<int64_t>(BigEndian(&data[1], 8))) Fail("seconds differ");
  if (t.nanos != static_cast<int64_t>(BigEndian(&data[9], 4))) Fail("nanoseconds differ");
  const int16_t minutes = static_cast<int16_t>(BigEndian(&data[13], 2));
  int32_t offset = minutes * 60;
  if (data[0] == 2) offset += static_cast<int8_t>(data[15]);
  if (offset == -60) {
    if (t.zone.kind != Zone::Kind::kUtc) Fail("offset minutes -1 did not give UTC");
  } else if (t.Offset() != offset) {
    Fail("decoded offset differs");
  }
  // Its own binary form decodes to the same instant and shown offset.
  std::string bytes;
  s = stream::EncodeTimestamp(t, &bytes);
  if (!s.ok()) {
    // Only an offset whose whole minutes are -1 (but not UTC) or outside 16 bits has no form;
    // version 2 with a minute part of -1 and a seconds part is one.
    const int32_t m = t.Offset() / 60;
    if (s.text() != stream::kUnexpectedZoneOffset) Fail("wrong encode error:", s.text());
    if (t.zone.kind == Zone::Kind::kUtc || (m != -1 && m >= -32768 && m <= 32767)) {
      Fail("a decoded timestamp failed to encode");
    }
    return;
  }
  Timestamp back;
  s = stream::DecodeTimestamp(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &back);
  if (!s.ok()) Fail("re-encoded form failed to decode:", s.text());
  if (back.seconds != t.seconds || back.nanos != t.nanos || !SameShownZone(back, t)) {
    Fail("re-encoded form decodes to another timestamp");
  }
}

void CheckEncode(std::span<const uint8_t> data) {
  if (data.size() < 17) return;
  Timestamp t;
  t.seconds = static_cast<int64_t>(BigEndian(&data[0], 8));
  t.nanos = static_cast<int64_t>(BigEndian(&data[8], 4) % 1'000'000'000);
  const int32_t offset = static_cast<int32_t>(BigEndian(&data[12], 4));
  switch (data[16] % 3) {
    case 0:
      t.zone = Zone::Utc();
      break;
    case 1:
      t.zone = Zone::Local();
      break;
    default:
      t.zone = Zone::Fixed(offset % (40000 * 60));
      break;
  }
  std::string bytes;
  Status s = stream::EncodeTimestamp(t, &bytes);
  if (!s.ok()) {
    const int32_t m = t.Offset() / 60;
    if (s.text() != stream::kUnexpectedZoneOffset || !bytes.empty()) Fail("bad encode failure");
    if (t.zone.kind == Zone::Kind::kUtc || (m != -1 && m >= -32768 && m <= 32767)) {
      Fail("an encodable timestamp failed to encode");
    }
    return;
  }
  if (bytes.size() != 15 && bytes.size() != 16) Fail("binary form of odd length");
  uint8_t direct[16];
  if (stream::EncodeTimestampTo(t, direct) != bytes.size() ||
      std::memcmp(direct, bytes.data(), bytes.size()) != 0) {
    Fail("the two encoders disagree");
  }
  Timestamp back;
  s = stream::DecodeTimestamp(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &back);
  if (!s.ok()) Fail("own binary form failed to decode:", s.text());
  if (back.seconds != t.seconds || back.nanos != t.nanos || !SameShownZone(back, t)) {
    Fail("own binary form decodes to another timestamp");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckDecode(in);
  CheckEncode(in);
  return 0;
}
