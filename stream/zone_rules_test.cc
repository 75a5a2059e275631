#include "chat/stream/zone_rules.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stream {
namespace {

constexpr char kZoneDir[] = "/usr/share/zoneinfo";

// Points the C library at `tz` for the life of the object, as the reference to compare with.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

int32_t LibraryOffsetAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return -1;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

bool HaveZoneFiles() { return std::ifstream(std::string(kZoneDir) + "/Europe/Berlin").good(); }

// The offsets agree with the C library's for the same setting, at instants from 1850 to 2250
// and on both sides of every change that the library shows.
TEST(ZoneRulesTest, AgreesWithTheCLibrary) {
  if (!HaveZoneFiles()) GTEST_SKIP() << "no zone files on this machine";
  // For years before 1970 the C library applies a bare rule's changes of 1970, where these
  // rules keep their own dates; bare rules are compared from 1970 on.
  constexpr int64_t k1850 = -3'786'825'600;
  constexpr int64_t kStep = 23 * 3600 + 797;
  struct Zone {
    const char* name;
    int64_t from;
  };
  const Zone zones[] = {
      {"America/New_York", k1850},
      {"Europe/Berlin", k1850},
      {"Europe/Dublin", k1850},     // daylight saving below standard time in the files' terms
      {"Australia/Sydney", k1850},  // southern hemisphere
      {"America/Santiago", k1850},
      {"Asia/Kolkata", k1850},    // half hours
      {"Asia/Kathmandu", k1850},  // quarter hours
      {"America/St_Johns", k1850},
      {"Pacific/Chatham", k1850},
      {"Africa/Casablanca", k1850},
      {"Asia/Tehran", k1850},
      {"Pacific/Apia", k1850},
      {"Antarctica/Troll", k1850},  // two hours of daylight saving
      {"Asia/Gaza", k1850},
      {"Etc/GMT+5", k1850},
      {"UTC", k1850},
      {":Europe/Paris", k1850},
      {"EST5EDT", k1850},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0},
      {"<+0330>-3:30<+0430>,J79/24,J263/24", 0},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 0},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 0},
      {"EST5EDT,0/0,J365/25", 0},
      {"<+0545>-5:45", k1850},
  };
  for (const auto& [name, from] : zones) {
    SCOPED_TRACE(name);
    const ZoneRules rules = ZoneRules::Load(name, kZoneDir);
    ScopedTz tz(name);
    int mismatches = 0;
    int32_t last = LibraryOffsetAt(from);
    // Steps of a little under a day meet every change that lasts longer than that.
    for (int64_t t = from; t < 8'835'955'200 && mismatches < 5; t += kStep) {
      const int32_t want = LibraryOffsetAt(t);
      if (rules.OffsetAt(t) != want) {
        ++mismatches;
        ADD_FAILURE() << "at " << t << ": " << rules.OffsetAt(t) << ", library " << want;
      }
      if (want != last) {
        // Find the change to the second and compare on both sides of it.
        int64_t lo = t - kStep, hi = t;
        while (hi - lo > 1) {
          const int64_t mid = lo + (hi - lo) / 2;
          (LibraryOffsetAt(mid) == last ? lo : hi) = mid;
        }
        for (int64_t u : {lo - 1, lo, hi, hi + 1}) {
          if (rules.OffsetAt(u) != LibraryOffsetAt(u)) {
            ++mismatches;
            ADD_FAILURE() << "near change at " << hi << ", " << u << ": " << rules.OffsetAt(u)
                          << ", library " << LibraryOffsetAt(u);
          }
        }
        last = want;
      }
    }
  }
}

TEST(ZoneRulesTest, RuleChangesToTheSecond) {
  // Central Europe: summer time from 01:00 UTC on the last Sunday of March 2024 (31 March) to
  // 01:00 UTC on the last Sunday of October (27 October).
  const ZoneRules rules = *ZoneRules::FromPosixRule("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int64_t t;
    int32_t want;
  };
  const Case cases[] = {
      {1711846799, 3600},
      {1711846800, 7200},
      {1729990799, 7200},
      {1729990800, 3600},
      {0, 3600},
      {-5'000'000'000, 7200},
      {9'000'000'000, 3600},
      {9'000'000'000 + 180 * 86400, 7200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(rules.OffsetAt(c.t), c.want);
  }
}

TEST(ZoneRulesTest, UnreadableSettingsMeanUtc) {
  const char* settings[] = {"/nonexistent/zone", "Nowhere/Zone", "", "A1",
                            "CET-1CEST,M13.1.0,M1.1.0"};
  for (const char* s : settings) {
    SCOPED_TRACE(s);
    const ZoneRules rules = ZoneRules::Load(s, "/nonexistent");
    EXPECT_EQ(rules.OffsetAt(0), 0);
    EXPECT_EQ(rules.OffsetAt(1'720'000'000), 0);
  }
  EXPECT_EQ(ZoneRules().OffsetAt(1'720'000'000), 0);
}

TEST(ZoneRulesTest, RefusesMalformedZoneFiles) {
  const std::string files[] = {"", "TZif", std::string("TZif2") + std::string(39, '\0'),
                               "not a zone file at all, but long enough to hold a header"};
  for (const std::string& f : files) {
    SCOPED_TRACE(f.size());
    EXPECT_FALSE(ZoneRules::FromZoneFile(f).has_value());
  }
}

TEST(ZoneRulesTest, ParsesRuleForms) {
  struct Case {
    const char* text;
    bool ok;
    int32_t std_offset, dst_offset;
  };
  const Case cases[] = {
      {"UTC0", true, 0, 0},
      {"EST5EDT", true, -18000, -14400},
      {"<+0530>-5:30", true, 19800, 0},
      {"<-0130>1:30", true, -5400, 0},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},
      {"XXX-5:30:15", true, 19815, 0},
      {"EST", false, 0, 0},
      {"ES5", false, 0, 0},
      {"EST5EDT,M3.2.0", false, 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0/200", false, 0, 0},
      {"EST5EDT,J366,J1", false, 0, 0},
      {"EST25", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ZoneRules::PosixRule> r = ZoneRules::ParsePosixRule(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->std_offset, c.std_offset);
    if (r->has_dst) {
      EXPECT_EQ(r->dst_offset, c.dst_offset);
    }
  }
}

}  // namespace
}  // namespace stream
