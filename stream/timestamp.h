// Timestamp: an instant (whole seconds since 0001-01-01 00:00:00 UTC and nanoseconds) with the
// zone in which it is shown, and its 15- or 16-byte binary form; see doc/protocol.md.
//
// Example:
//   Timestamp now = Timestamp::Now();           // wall clock, local zone
//   std::string bytes;
//   Status s = EncodeTimestamp(now, &bytes);    // 15 bytes for a whole-minute offset
#ifndef STREAM_TIMESTAMP_H_
#define STREAM_TIMESTAMP_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chat/base/status.h"
#include "chat/stream/type_info.h"

namespace stream {

// Seconds from 0001-01-01 to the Unix epoch, 1970-01-01, both 00:00:00 UTC.
inline constexpr int64_t kUnixToInternal = 62'135'596'800;

struct Zone {
  enum class Kind : uint8_t { kUtc, kLocal, kFixed };
  Kind kind = Kind::kUtc;
  int32_t offset = 0;  // kFixed only: seconds east of UTC

  static Zone Utc() { return {}; }
  static Zone Local() { return {Kind::kLocal, 0}; }
  static Zone Fixed(int32_t seconds_east) { return {Kind::kFixed, seconds_east}; }
  friend bool operator==(const Zone&, const Zone&) = default;
};

struct Timestamp {
  int64_t seconds = 0;  // since 0001-01-01 00:00:00 UTC, floor of the instant
  int64_t nanos = 0;    // within that second; 0 to 999,999,999 for instants this process makes
  Zone zone;

  // The wall clock now, in the local zone.
  static Timestamp Now();
  static Timestamp FromUnix(int64_t unix_seconds, int64_t nanos, Zone zone);
  // Saturated at the low end: a decoded instant may be any 64-bit count.
  int64_t UnixSeconds() const {
    int64_t unix_seconds;
    return __builtin_sub_overflow(seconds, kUnixToInternal, &unix_seconds) ? INT64_MIN
                                                                           : unix_seconds;
  }

  // 0001-01-01 00:00:00 UTC, 0 ns, zone UTC: left out as a record field.
  bool IsZero() const { return seconds == 0 && nanos == 0 && zone.kind == Zone::Kind::kUtc; }
  // The zone's offset east of UTC, in seconds, in force at this instant.
  int32_t Offset() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  static const TypeInfo& StreamType();  // self-encoded, named "Time"
};

// The local zone's offset east of UTC at an instant, daylight saving included. The zone is read
// from the system's settings once, at first use; unreadable settings mean UTC.
int32_t LocalOffsetAt(int64_t unix_seconds);

// The longest binary form.
inline constexpr size_t kMaxTimestampBytes = 16;

// Writes the binary form to out[0..kMaxTimestampBytes) and gives its length, 15 or 16; gives 0 and
// writes nothing for a zone offset that has no binary form. The writer's path straight into its
// message buffer.
size_t EncodeTimestampTo(const Timestamp& t, uint8_t* out);

inline constexpr std::string_view kUnexpectedZoneOffset =
    "Time.MarshalBinary: unexpected zone offset";

// Appends the binary form to *out (room for 16 bytes is reserved first), or fails with
// "Time.MarshalBinary: unexpected zone offset" and appends nothing.
base::Status EncodeTimestamp(const Timestamp& t, std::string* out);
// Fills *t from a binary form, or fails with one of the "Time.UnmarshalBinary: ..." texts and
// leaves *t unchanged.
base::Status DecodeTimestamp(std::span<const uint8_t> data, Timestamp* t);

}  // namespace stream

#endif  // STREAM_TIMESTAMP_H_
