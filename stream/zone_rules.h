// ZoneRules: a time zone's offsets from UTC over time, read once from the system's zone
// settings, so that the offset in force at any instant is a search in a table rather than a
// call into the C library (which takes a process-wide lock). Holds the zone file's
// transitions and, for instants after the last of them, its daylight-saving rule.
//
// Kept by hand rather than taken from a time-zone library: the one Debian ships (Abseil's)
// treats a TZ variable holding a rule, such as "CET-1CEST,M3.5.0,M10.5.0/3", as unknown and
// falls back to UTC, where the C library follows the rule; and its lookup costs about four
// times the instructions of this table's.
//
// Example:
//   int32_t offset = LocalZoneRules().OffsetAt(unix_seconds);   // seconds east of UTC
#ifndef STREAM_ZONE_RULES_H_
#define STREAM_ZONE_RULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stream {

class ZoneRules {
 public:
  // A recurring daylight-saving rule in the form of the TZ variable, such as
  // "CET-1CEST,M3.5.0,M10.5.0/3" or "<+0530>-5:30".
  struct PosixRule {
    // The day of a change: Jn (1 to 365, never counting 29 February), n (0 to 365) or
    // Mm.w.d (day d of week w of month m, week 5 being the last).
    struct Date {
      enum class Form : uint8_t { kJulian, kZeroBased, kMonthWeekDay };
      Form form = Form::kMonthWeekDay;
      int day = 0;  // Jn and n
      int month = 0, week = 0, weekday = 0;
      int32_t time = 2 * 3600;  // local time of the change, seconds; may be negative or > 24 h
    };
    int32_t std_offset = 0;  // seconds east of UTC
    bool has_dst = false;
    int32_t dst_offset = 0;
    Date start, end;

    int32_t OffsetAt(int64_t unix_seconds) const;
  };

  // UTC: offset 0 at every instant.
  ZoneRules() = default;

  // The contents of a zone file; nothing when they are malformed.
  static std::optional<ZoneRules> FromZoneFile(std::string_view data);
  // A TZ-style rule; nothing when it is malformed.
  static std::optional<ZoneRules> FromPosixRule(std::string_view rule);
  static std::optional<PosixRule> ParsePosixRule(std::string_view rule);
  // The zone that the C library would use for a TZ value (null: TZ unset), with `zone_dir`
  // for relative names; UTC when the settings cannot be read.
  static ZoneRules Load(const char* tz, std::string_view zone_dir);

  // The offset east of UTC, in seconds, in force at an instant.
  int32_t OffsetAt(int64_t unix_seconds) const;

 private:
  // Rule-made changes are listed up to this year, so that instants in it are a table search.
  static constexpr int kListedUntilYear = 2200;

  void ListRuleChanges(int64_t from);
  static uint64_t NextId();

  int32_t initial_offset_ = 0;           // before the first change
  std::vector<int64_t> change_times_;    // ascending
  std::vector<int32_t> change_offsets_;  // in force from the change at the same index
  std::optional<PosixRule> rule_;        // after the last change read from the zone file
  int64_t rule_from_ = INT64_MAX;        // the rule applies from here on
  int64_t listed_from_ = 0;              // the rule's changes are in the table within
  int64_t listed_until_ = 0;             //   [listed_from_, listed_until_)
  // Tells zones apart in each thread's memory of its last lookup; 0 for none.
  uint64_t id_ = 0;
};

// The process's local zone, read at first use from the TZ variable or /etc/localtime.
const ZoneRules& LocalZoneRules();

}  // namespace stream

#endif  // STREAM_ZONE_RULES_H_
