/*
 * Answers which offset from UTC a time zone has at a given instant. The rules come from a TZif
 * file or a TZ rule string, and changes of offset are kept as a sorted list of times with the
 * offset that holds from each. A repeating daylight saving rule is written out into that list up
 * to a fixed year, so that most lookups are a binary search; outside the listed span the rule is
 * computed directly. Each thread remembers the last span it found under the zone's id, so zones
 * with different rules need different ids.
 */
#include "chat/stream/zone_rules.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace stream {
namespace {

constexpr int64_t kDay = 86400;

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that the leap day comes last and one formula gives the month
  // starts. 1970-01-01 is day 306 of year 1969, which is day 135080 of era 4, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The year of the UTC date of an instant.
int64_t UtcYear(int64_t unix_seconds) {
  // Division rounds toward zero, so a negative remainder takes off one more day: -1 second is day
  // -1, in 1969.
  int64_t z = unix_seconds / kDay - (unix_seconds % kDay < 0);
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2);
}

// The instant of a change in year `y`, given the offset in force before it.
int64_t ChangeAt(const ZoneRules::PosixRule::Date& date, int64_t y, int32_t offset_before) {
  using Form = ZoneRules::PosixRule::Date::Form;
  int64_t day = DaysFromCivil(y, 1, 1);
  switch (date.form) {
    case Form::kJulian:
      // This form leaves February 29 uncounted: day 60 is March 1 in leap years too, so they add
      // one from there on.
      day += date.day - 1 + (IsLeap(y) && date.day >= 60 ? 1 : 0);
      break;
    case Form::kZeroBased:
      day += date.day;
      break;
    case Form::kMonthWeekDay: {
      const int64_t first = DaysFromCivil(y, date.month, 1);
      const int first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01: Thu
      int d = (date.weekday - first_weekday + 7) % 7;
      // Week 5 means the last such weekday, so the steps stop at the month's end. For the second
      // Sunday of March 2024, the 1st is a Friday (5), and d goes from 2 to 9, which is the 10th.
      for (int w = 1; w < date.week && d + 7 < DaysInMonth(y, date.month); ++w) d += 7;
      day = first + d;
      break;
    }
  }
  // The time is wall-clock time, so the offset before the change is taken off: 02:00 at -18000 is
  // 07:00 UTC.
  return day * kDay + date.time - offset_before;
}

// A small parser for the TZ rule form.
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  // The zero character at the end is no letter, digit or sign, so the loops below stop there.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // A zone abbreviation: three or more letters, or <...> of letters, digits and signs.
  bool Name() {
    size_t n = 0;
    if (Eat('<')) {
      while (!AtEnd() &&
             (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '+' || Peek() == '-')) {
        ++pos_;
        ++n;
      }
      // The brackets are not counted: <+03> has three characters and is accepted.
      return Eat('>') && n >= 3;
    }
    while (std::isalpha(static_cast<unsigned char>(Peek()))) {
      ++pos_;
      ++n;
    }
    return n >= 3;
  }

  // [+-]hh[:mm[:ss]] in seconds, with hours up to `max_hours`.
  bool Duration(int max_hours, int32_t* out) {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    int32_t parts[3] = {0, 0, 0};
    // Minutes and seconds stay 0 when absent, but a colon must be followed by a number.
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && !Eat(':')) break;
      int32_t v = 0;
      if (!Number(&v)) return false;
      parts[i] = v;
    }
    if (parts[0] > max_hours || parts[1] > 59 || parts[2] > 59) return false;
    *out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
  }

  bool StartsDuration() const {
    return Peek() == '+' || Peek() == '-' || std::isdigit(static_cast<unsigned char>(Peek()));
  }

  bool Date(ZoneRules::PosixRule::Date* d) {
    using Form = ZoneRules::PosixRule::Date::Form;
    int32_t a = 0, b = 0, c = 0;
    if (Eat('J')) {
      if (!Number(&a) || a < 1 || a > 365) return false;
      *d = {Form::kJulian, a};
    } else if (Eat('M')) {
      if (!Number(&a) || !Eat('.') || !Number(&b) || !Eat('.') || !Number(&c)) return false;
      // c needs no lower bound, as Number reads no sign.
      if (a < 1 || a > 12 || b < 1 || b > 5 || c > 6) return false;
      *d = {Form::kMonthWeekDay, 0, a, b, c};
    } else {
      if (!Number(&a) || a > 365) return false;
      *d = {Form::kZeroBased, a};
    }
    // Without a slash the change is at 02:00. The wide, signed range lets a change fall days
    // before or after its date.
    d->time = 2 * 3600;
    return !Eat('/') || Duration(167, &d->time);
  }

 private:
  bool Number(int32_t* out) {
    size_t n = 0;
    int32_t v = 0;
    // Four digits at most keep v below 10000; further digits stay unread.
    while (std::isdigit(static_cast<unsigned char>(Peek())) && n < 4) {
      v = v * 10 + (Peek() - '0');
      ++pos_;
      ++n;
    }
    *out = v;
    return n > 0;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Big-endian readers over the zone file.
class FileReader {
 public:
  explicit FileReader(std::string_view data) : data_(data) {}
  bool Has(size_t n) const { return data_.size() - pos_ >= n; }
  // REQUIRES: Has has covered the `n` bytes; nothing is checked here or in Skip.
  uint64_t Get(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }
  void Skip(size_t n) { pos_ += n; }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

int32_t ZoneRules::PosixRule::OffsetAt(int64_t t) const {
  if (!has_dst) return std_offset;
  // The changes of the instant's UTC year decide, as the C library has it.
  const int64_t y = UtcYear(t);
  // Each date is in the wall time just before its own change: standard time for the start,
  // daylight saving time for the end.
  const int64_t s = ChangeAt(start, y, std_offset);
  const int64_t e = ChangeAt(end, y, dst_offset);
  // Where the start comes after the end, as south of the equator, daylight saving covers both ends
  // of the year.
  const bool dst = s < e ? (t >= s && t < e) : (t < e || t >= s);
  return dst ? dst_offset : std_offset;
}

std::optional<ZoneRules::PosixRule> ZoneRules::ParsePosixRule(std::string_view text) {
  RuleParser p(text);
  PosixRule r;
  int32_t west = 0;
  if (!p.Name() || !p.Duration(24, &west)) return std::nullopt;
  r.std_offset = -west;  // the rule counts west of UTC
  if (p.AtEnd()) return r;
  if (!p.Name()) return std::nullopt;
  r.has_dst = true;
  // One hour ahead of standard time unless the text gives an offset: EST5EDT gives -18000 and
  // -14400.
  r.dst_offset = r.std_offset + 3600;
  if (p.StartsDuration()) {
    if (!p.Duration(24, &west)) return std::nullopt;
    r.dst_offset = -west;
  }
  if (p.AtEnd()) {
    // No dates given: the changes of the second Sunday of March and the first of November.
    r.start = {PosixRule::Date::Form::kMonthWeekDay, 0, 3, 2, 0, 2 * 3600};
    r.end = {PosixRule::Date::Form::kMonthWeekDay, 0, 11, 1, 0, 2 * 3600};
    return r;
  }
  if (!p.Eat(',') || !p.Date(&r.start) || !p.Eat(',') || !p.Date(&r.end) || !p.AtEnd()) {
    return std::nullopt;
  }
  return r;
}

std::optional<ZoneRules> ZoneRules::FromPosixRule(std::string_view text) {
  std::optional<PosixRule> rule = ParsePosixRule(text);
  if (!rule) return std::nullopt;
  ZoneRules z;
  z.initial_offset_ = rule->std_offset;
  // Without daylight saving the initial offset answers for every instant, so no rule or list is
  // kept.
  if (rule->has_dst) {
    z.rule_ = rule;
    z.rule_from_ = INT64_MIN;
    z.ListRuleChanges(DaysFromCivil(1900, 1, 1) * kDay);
  }
  z.id_ = NextId();
  return z;
}

std::optional<ZoneRules> ZoneRules::FromZoneFile(std::string_view data) {
  FileReader r(data);
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
  };
  // Reads a 44-byte header. The six counts come in file order, because a braced list is evaluated
  // from left to right. Their limits keep the block sizes computed below from wrapping and bound
  // the memory a damaged file can ask for.
  auto header = [&](char* version, Counts* c) {
    if (!r.Has(44) || r.Rest().substr(0, 4) != "TZif") return false;
    r.Skip(4);
    *version = static_cast<char>(r.Get(1));
    r.Skip(15);
    *c = {r.Get(4), r.Get(4), r.Get(4), r.Get(4), r.Get(4), r.Get(4)};
    return c->type >= 1 && c->type <= 256 && c->time <= 100000 && c->chars <= 100000 &&
           c->leap <= 100000 && c->isut <= 256 && c->isstd <= 256;
  };
  char version = 0;
  Counts c{};
  if (!header(&version, &c)) return std::nullopt;
  int time_size = 4;
  if (version >= '2') {
    // Skip the 32-bit block; the 64-bit one follows with its own header.
    const size_t v1 = c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut;
    if (!r.Has(v1)) return std::nullopt;
    r.Skip(v1);
    if (!header(&version, &c)) return std::nullopt;
    time_size = 8;
  }
  const size_t block =
      c.time * (time_size + 1) + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
  if (!r.Has(block)) return std::nullopt;

  ZoneRules z;
  std::vector<int64_t> times(c.time);
  for (auto& t : times) {
    const uint64_t v = r.Get(time_size);
    // A 32-bit time is narrowed first so that its sign is kept: FFFFFFFF is -1, not 4294967295.
    t = time_size == 8 ? static_cast<int64_t>(v) : static_cast<int32_t>(v);
  }
  std::vector<uint8_t> indices(c.time);
  for (auto& i : indices) i = static_cast<uint8_t>(r.Get(1));
  std::vector<std::pair<int32_t, bool>> types(c.type);  // offset, daylight saving
  for (auto& t : types) {
    t.first = static_cast<int32_t>(r.Get(4));
    t.second = r.Get(1) != 0;
    r.Skip(1);
  }
  r.Skip(c.chars + c.leap * (time_size + 4) + c.isstd + c.isut);
  for (size_t i = 0; i < times.size(); ++i) {
    // OffsetAt searches the times by halves, so they must rise strictly.
    if (indices[i] >= types.size() || (i > 0 && times[i] <= times[i - 1])) return std::nullopt;
    z.change_times_.push_back(times[i]);
    z.change_offsets_.push_back(types[indices[i]].first);
  }
  // Before the first change: the first type without daylight saving.
  auto first_std = std::find_if(types.begin(), types.end(), [](auto& t) { return !t.second; });
  z.initial_offset_ = (first_std != types.end() ? *first_std : types[0]).first;

  // After the last change, the rule in the file's footer, if any.
  std::string_view footer = r.Rest();
  if (version >= '2' && !times.empty() && footer.size() >= 2 && footer[0] == '\n') {
    footer.remove_prefix(1);
    footer = footer.substr(0, footer.find('\n'));
    if (std::optional<PosixRule> rule = ParsePosixRule(footer)) {
      z.rule_ = rule;
      z.rule_from_ = times.back();
      // The rule takes over at the last change, so that entry gets the rule's offset, and list and
      // rule agree where they meet.
      z.change_offsets_.back() = rule->OffsetAt(times.back());
      if (rule->has_dst) z.ListRuleChanges(times.back());
    }
  }
  z.id_ = NextId();
  return z;
}

void ZoneRules::ListRuleChanges(int64_t from) {
  const PosixRule& rule = *rule_;
  listed_from_ = from;
  listed_until_ = DaysFromCivil(kListedUntilYear + 1, 1, 1) * kDay;
  std::vector<int64_t> candidates;
  // After a zone file the last change is `from` itself; for a bare rule the list is empty and
  // needs a first entry to compare with.
  if (change_times_.empty() || change_times_.back() < from) {
    change_times_.push_back(from);
    change_offsets_.push_back(rule.OffsetAt(from));
  }
  for (int64_t y = UtcYear(from); y <= kListedUntilYear; ++y) {
    candidates.push_back(ChangeAt(rule.start, y, rule.std_offset));
    candidates.push_back(ChangeAt(rule.end, y, rule.dst_offset));
    candidates.push_back(DaysFromCivil(y, 1, 1) * kDay);  // the year whose rule applies
  }
  std::sort(candidates.begin(), candidates.end());
  for (int64_t t : candidates) {
    if (t <= change_times_.back() || t >= listed_until_) continue;
    // A candidate need not be a change, January 1 above all, so the rule is asked, and an offset
    // equal to the one before is dropped.
    const int32_t offset = rule.OffsetAt(t);
    if (offset == change_offsets_.back()) continue;
    change_times_.push_back(t);
    change_offsets_.push_back(offset);
  }
}

int32_t ZoneRules::OffsetAt(int64_t t) const {
  // Most instants asked for are close to the last one (the clock's), so each thread keeps the
  // span of the change it found last.
  struct Span {
    uint64_t zone = 0;
    int64_t from = 0, until = 0;
    int32_t offset = 0;
  };
  thread_local Span last;
  // 0 marks a thread's empty span, so a zone with id 0 goes without the cache.
  if (last.zone == id_ && id_ != 0 && t >= last.from && t < last.until) return last.offset;

  // The list holds none of the rule's changes outside its span, so the rule is worked out for the
  // instant, and the result is not cached.
  if (rule_ && t >= rule_from_ && (t < listed_from_ || t >= listed_until_)) {
    return rule_->OffsetAt(t);
  }
  // This finds the first change after t, so change i - 1 is in force, and the instant of a change
  // already has the new offset.
  const auto it = std::upper_bound(change_times_.begin(), change_times_.end(), t);
  const size_t i = it - change_times_.begin();
  Span span;
  span.zone = id_;
  span.from = i == 0 ? INT64_MIN : change_times_[i - 1];
  // With a rule, the last span ends where the list does; with INT64_MAX the cache would go on
  // answering for years that the rule must decide.
  span.until = i < change_times_.size() ? change_times_[i] : rule_ ? listed_until_ : INT64_MAX;
  span.offset = i == 0 ? initial_offset_ : change_offsets_[i - 1];
  last = span;
  return span.offset;
}

uint64_t ZoneRules::NextId() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, since the ids only have to differ.
  return next.fetch_add(1, std::memory_order_relaxed);
}

ZoneRules ZoneRules::Load(const char* tz, std::string_view zone_dir) {
  std::string name = tz == nullptr ? "/etc/localtime" : tz;
  if (tz != nullptr && name.empty()) name = "UTC";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  if (!name.empty()) {
    const std::string path = name[0] == '/' ? name : std::string(zone_dir) + "/" + name;
    // The file comes before the rule, since a name such as EST5EDT fits both. A file that is
    // absent or refused leaves the name to be tried as a rule.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream data;
      data << in.rdbuf();
      if (std::optional<ZoneRules> z = FromZoneFile(data.str())) return *std::move(z);
    }
    if (std::optional<ZoneRules> z = FromPosixRule(name)) return *std::move(z);
  }
  return ZoneRules();
}

const ZoneRules& LocalZoneRules() {
  // The environment is read once, at the first call, so later changes of TZ have no effect. The
  // object is not deleted, which keeps the reference valid while the program exits.
  static std::once_flag once;
  static const ZoneRules* zone;
  std::call_once(once, [] {
    const char* dir = std::getenv("TZDIR");
    zone = new ZoneRules(ZoneRules::Load(
        std::getenv("TZ"), dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo"));
  });
  return *zone;
}

}  // namespace stream
