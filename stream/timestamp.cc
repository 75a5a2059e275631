/*
 * Turns instants into their 15- or 16-byte binary form and back. The encoder splits the zone's
 * offset into whole minutes and leftover seconds, and writes version 2 with an extra byte only
 * when seconds are left over. The decoder joins the two again and picks a zone from the sum.
 * Offset minutes of -1 mark UTC in both directions. A local zone stores no offset of its own, so
 * the zone rules are asked for the one in force at that instant.
 */
#include "chat/stream/timestamp.h"

#include <time.h>

#include <cstring>

#include "chat/stream/zone_rules.h"

namespace stream {
namespace {

// Whole big-endian stores, so that the bytes are read back as one block without stalls.
void Store64(char* out, uint64_t v) {
  // The swap gives big-endian order on a little-endian host; memcpy allows an unaligned target
  // such as p + 1.
  v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
}
void Store32(char* out, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(out, &v, 4);
}
void Store16(char* out, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(out, &v, 2);
}

uint64_t GetBigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

int32_t LocalOffsetAt(int64_t unix_seconds) { return LocalZoneRules().OffsetAt(unix_seconds); }

Timestamp Timestamp::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec, Zone::Local());
}

Timestamp Timestamp::FromUnix(int64_t unix_seconds, int64_t nanos, Zone zone) {
  // Keep the nanoseconds within 0..999,999,999, carrying into the seconds (floor).
  int64_t carry = nanos / 1'000'000'000;
  // Division truncates toward zero, so -1 ns leaves carry 0 and remainder -1, which becomes
  // 999,999,999 with carry -1. 2,500,000,000 ns gives carry 2 and 500,000,000.
  nanos %= 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --carry;
  }
  Timestamp t;
  t.seconds = unix_seconds + carry + kUnixToInternal;
  t.nanos = nanos;
  t.zone = zone;
  return t;
}

int32_t Timestamp::Offset() const {
  switch (zone.kind) {
    case Zone::Kind::kUtc:
      return 0;
    case Zone::Kind::kFixed:
      return zone.offset;
    case Zone::Kind::kLocal:
      break;
  }
  return LocalOffsetAt(UnixSeconds());
}

size_t EncodeTimestampTo(const Timestamp& t, uint8_t* out) {
  int16_t minutes = -1;  // UTC
  int8_t rest = 0;
  if (t.zone.kind != Zone::Kind::kUtc) {
    const int32_t offset = t.Offset();
    const int32_t m = offset / 60;  // truncates toward zero
    // -1 stands for UTC, so a zone 60 to 119 seconds west has no form.
    if (m < -32768 || m > 32767 || m == -1) return 0;
    minutes = static_cast<int16_t>(m);
    // Has the sign of the offset and lies within -59 to 59, so it fits one byte: 19,815 s gives
    // 330 minutes and 15, while -30 s gives 0 minutes and -30.
    rest = static_cast<int8_t>(offset - m * 60);
  }
  char* p = reinterpret_cast<char*>(out);
  p[0] = static_cast<char>(rest == 0 ? 1 : 2);
  Store64(p + 1, static_cast<uint64_t>(t.seconds));
  Store32(p + 9, static_cast<uint32_t>(t.nanos));
  Store16(p + 13, static_cast<uint16_t>(minutes));
  if (rest == 0) return 15;
  p[15] = static_cast<char>(rest);
  return 16;
}

base::Status EncodeTimestamp(const Timestamp& t, std::string* out) {
  uint8_t buf[16];
  const size_t n = EncodeTimestampTo(t, buf);
  if (n == 0) return base::Status::Error(std::string(kUnexpectedZoneOffset));
  out->reserve(out->size() + 16);
  out->append(reinterpret_cast<const char*>(buf), n);
  return base::Status();
}

base::Status DecodeTimestamp(std::span<const uint8_t> data, Timestamp* t) {
  if (data.empty()) return base::Status::Error("Time.UnmarshalBinary: no data");
  const uint8_t version = data[0];
  // Tested before the length, so the two bytes 03 00 fail for their version.
  if (version != 1 && version != 2) {
    return base::Status::Error("Time.UnmarshalBinary: unsupported version");
  }
  if (data.size() != (version == 1 ? 15u : 16u)) {
    return base::Status::Error("Time.UnmarshalBinary: invalid length");
  }
  const int64_t seconds = static_cast<int64_t>(GetBigEndian(&data[1], 8));
  const int64_t nanos = static_cast<int64_t>(GetBigEndian(&data[9], 4));
  // The cast to int16_t restores the sign before scaling: FF FF becomes -1 and then -60 seconds,
  // the UTC mark.
  int32_t offset = static_cast<int16_t>(GetBigEndian(&data[13], 2)) * 60;
  if (version == 2) offset += static_cast<int8_t>(data[15]);

  Zone zone;
  if (offset == -60) {
    zone = Zone::Utc();
  } else {
    // The instant in Unix seconds, saturated at the ends so that no value overflows.
    int64_t unix_seconds;
    // The constant is positive, so this can overflow only at the low end.
    if (__builtin_sub_overflow(seconds, kUnixToInternal, &unix_seconds)) {
      unix_seconds = INT64_MIN;
    }
    // A fixed offset equal to the local one at this instant comes back as Local: a round trip may
    // change the zone's kind, but not its offset.
    zone = offset == LocalOffsetAt(unix_seconds) ? Zone::Local() : Zone::Fixed(offset);
  }
  // No failure can follow from here on, which keeps *t unchanged on every error.
  t->seconds = seconds;
  t->nanos = nanos;
  t->zone = zone;
  return base::Status();
}

const TypeInfo& Timestamp::StreamType() {
  static const TypeInfo info = SelfEncodedType<Timestamp>(
      "stream::Timestamp", "Time", SelfEncoding::kStream,
      [](const void* v, std::string* out) {
        return EncodeTimestamp(*static_cast<const Timestamp*>(v), out);
      },
      [](std::span<const uint8_t> data, void* v) {
        return DecodeTimestamp(data, static_cast<Timestamp*>(v));
      },
      [](const void* v) { return static_cast<const Timestamp*>(v)->IsZero(); });
  return info;
}

}  // namespace stream
