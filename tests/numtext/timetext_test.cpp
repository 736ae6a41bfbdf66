#include "platform/timetext/timetext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace {

struct Case {
  int64_t seconds;
  const char* text;
};

// Sets TZ for one test and puts the previous setting back afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

void ExpectTexts(const char* zone, std::initializer_list<Case> cases) {
  const LocalZone local(zone);
  for (const Case& c : cases) {
    EXPECT_EQ(timetext::FormatLocalTime(c.seconds), c.text) << c.seconds << " in " << zone;
  }
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatLocalTime, WritesUtcCalendarWithPaddedAndSignedYears) {
  ExpectTexts("UTC", {
                         {0, "1970-01-01 00:00:00 UTC"},
                         {-1, "1969-12-31 23:59:59 UTC"},
                         {1713842380, "2024-04-23 03:19:40 UTC"},
                         {951782400, "2000-02-29 00:00:00 UTC"},
                         {253402300799, "9999-12-31 23:59:59 UTC"},
                         {253402300800, "10000-01-01 00:00:00 UTC"},
                         {-62135596800, "0001-01-01 00:00:00 UTC"},
                         {-62167219200, "0000-01-01 00:00:00 UTC"},
                         {-62167219201, "-0001-12-31 23:59:59 UTC"},
                     });
}

// The widest instants that a millisecond count in int64_t gives once divided
// by 1000 (truncated): the C library still converts these itself.
TEST(FormatLocalTime, CoversTheMillisecondRange) {
  ExpectTexts("UTC", {
                         {kMin / 1000, "-292275055-05-16 16:47:05 UTC"},
                         {kMax / 1000, "292278994-08-17 07:12:55 UTC"},
                     });
}

// struct tm's int year ends the C library's range; the calendar must carry on
// seamlessly past either edge, up to the ends of int64_t.
TEST(FormatLocalTime, ComputesInstantsBeyondStructTm) {
  ExpectTexts("UTC", {
                         {67768036191676799, "2147485547-12-31 23:59:59 UTC"},
                         {67768036191676800, "2147485548-01-01 00:00:00 UTC"},
                         {-67768040609740800, "-2147481748-01-01 00:00:00 UTC"},
                         {-67768040609740801, "-2147481749-12-31 23:59:59 UTC"},
                         {kMax, "292277026596-12-04 15:30:07 UTC"},
                         {kMin, "-292277022657-01-27 08:29:52 UTC"},
                     });
}

TEST(FormatLocalTime, FollowsDaylightSavingInZoneFiles) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    GTEST_SKIP() << "no tzdata installed";
  }
  ExpectTexts("America/New_York",
              {
                  {1713842380, "2024-04-22 23:19:40 EDT"},
                  {1704067200, "2023-12-31 19:00:00 EST"},
                  // 2024-03-10: clocks go from 02:00 EST to 03:00 EDT.
                  {1710053999, "2024-03-10 01:59:59 EST"},
                  {1710054000, "2024-03-10 03:00:00 EDT"},
                  // Before standard time: local mean time, -4:56:02.
                  {-3000000000, "1874-12-07 13:43:58 LMT"},
                  // Beyond struct tm the zone of the nearest convertible instant holds.
                  {kMin, "-292277022657-01-27 03:33:50 LMT"},
                  {kMax, "292277026596-12-04 10:30:07 EST"},
              });
}

TEST(FormatLocalTime, FollowsDaylightSavingInPosixRules) {
  ExpectTexts("EST5EDT,M3.2.0,M11.1.0", {
                                            {1713842380, "2024-04-22 23:19:40 EDT"},
                                            {1710053999, "2024-03-10 01:59:59 EST"},
                                            {1710054000, "2024-03-10 03:00:00 EDT"},
                                            {0, "1969-12-31 19:00:00 EST"},
                                        });
}

TEST(FormatLocalTime, WritesAbbreviationsOfAnyLength) {
  ExpectTexts("<+0530>-5:30", {{0, "1970-01-01 05:30:00 +0530"}});
  ExpectTexts("ABCDEFGHIJKLMNOPQRSTUVWXYZ0",
              {{0, "1970-01-01 00:00:00 ABCDEFGHIJKLMNOPQRSTUVWXYZ"}});
}

// A zone without data falls back to UTC, labelled so; a zone with data, a
// POSIX rule and the UTC names keep TZ as it is. TZDIR stands for the
// system's zone folder: an empty one has no zone's data.
TEST(UseUtcWhereZoneDataIsMissing, FallsBackOnlyWhereTheZoneHasNoData) {
  const bool hasTzdata = std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai");
  const std::string empty = testing::TempDir() + "empty-zoneinfo";
  std::filesystem::create_directories(empty);
  struct ZoneCase {
    const char* tz;
    bool emptyTzdir;
    const char* missing;  // nullptr: TZ is kept
    const char* text;     // of 1713842380 afterwards
  };
  const ZoneCase cases[] = {
      {"Asia/Shanghai", false, nullptr, "2024-04-23 11:19:40 CST"},
      {":Asia/Shanghai", false, nullptr, "2024-04-23 11:19:40 CST"},
      {"Asia/Shanghai", true, "Asia/Shanghai", "2024-04-23 03:19:40 UTC"},
      {":Asia/Shanghai", true, "Asia/Shanghai", "2024-04-23 03:19:40 UTC"},
      {"Asia", false, "Asia", "2024-04-23 03:19:40 UTC"},  // a folder of zones
      {"/nonexistent/zone", false, "/nonexistent/zone", "2024-04-23 03:19:40 UTC"},
      {"Etc/UTC", true, "Etc/UTC", "2024-04-23 03:19:40 UTC"},
      {":UTC", true, nullptr, "2024-04-23 03:19:40 UTC"},
      {"GMT", true, nullptr, "2024-04-23 03:19:40 GMT"},
      {"CST-8", true, nullptr, "2024-04-23 11:19:40 CST"},
      {"<+0530>-5:30", true, nullptr, "2024-04-23 08:49:40 +0530"},
      {"EST5EDT,M3.2.0,M11.1.0", true, nullptr, "2024-04-22 23:19:40 EDT"},
  };
  for (const ZoneCase& c : cases) {
    if (!c.emptyTzdir && !hasTzdata && c.missing == nullptr) continue;
    const LocalZone local(c.tz);
    setenv("TZDIR", c.emptyTzdir ? empty.c_str() : "/usr/share/zoneinfo", 1);
    const std::optional<std::string> missing = timetext::UseUtcWhereZoneDataIsMissing();
    EXPECT_EQ(missing.value_or("(kept)"), c.missing ? c.missing : "(kept)") << c.tz;
    EXPECT_STREQ(std::getenv("TZ"), c.missing ? "UTC0" : c.tz) << c.tz;
    EXPECT_EQ(timetext::FormatLocalTime(1713842380), c.text) << c.tz;
    unsetenv("TZDIR");
  }
  unsetenv("TZ");
  EXPECT_EQ(timetext::UseUtcWhereZoneDataIsMissing(), std::nullopt);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

// ---- Named zones, read from their files without TZ.

// Sets TZDIR for one test.
class ZoneFolder {
 public:
  explicit ZoneFolder(const std::string& dir) { setenv("TZDIR", dir.c_str(), 1); }
  ~ZoneFolder() { unsetenv("TZDIR"); }
};

// A zone's text as the C library writes it under TZ and as FormatZoneTime
// writes it from the zone's file agree, for instants a few days apart over
// three centuries and each side of the files' last transitions (2037): a
// southern zone, half-hour offsets, a negative daylight saving, a zone of
// numeric abbreviations, rules of the 'J' form.
TEST(FormatZoneTime, AgreesWithTheCLibraryOnZoneFiles) {
  const char* zones[] = {"America/New_York", "Asia/Shanghai",     "Europe/London",
                         "Australia/Sydney", "America/Sao_Paulo", "Asia/Kolkata",
                         "Pacific/Chatham",  "America/St_Johns",  "Europe/Dublin",
                         "Asia/Dubai",       "Africa/Casablanca", "America/Godthab",
                         "Asia/Jerusalem",   "Pacific/Auckland",  "America/Santiago"};
  for (const char* name : zones) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + name)) continue;
    auto zone = timetext::LoadZone(name);
    ASSERT_TRUE(zone) << zone.error().message;
    const LocalZone local(name);
    int differences = 0;
    // 1900 to 2200, a step of 5 days and 7 hours so that every hour of the
    // day and every day of the week come round.
    for (int64_t t = -2208988800; t < 7258118400 && differences < 3; t += 5 * 86400 + 7 * 3600) {
      const std::string expected = timetext::FormatLocalTime(t);
      const std::string shown = timetext::FormatZoneTime(t, *zone);
      if (shown != expected) ++differences;
      EXPECT_EQ(shown, expected) << name << " at " << t;
    }
    // And at the ends of the range, where the C library converts no more.
    // (In between, at years of hundreds of millions, it stops following a
    // zone's rule of daylight time; the zone here follows it.)
    for (const int64_t t : {kMin, kMax}) {
      EXPECT_EQ(timetext::FormatZoneTime(t, *zone), timetext::FormatLocalTime(t)) << name << t;
    }
  }
}

// A zone file of one type and a POSIX rule, as a slim file's footer gives
// the years after its last transition.
std::string ZoneFileOfRule(const std::string& rule) {
  const auto header = [](std::string& out) {
    out += "TZif2";
    out += std::string(15, '\0');
    const uint32_t counts[] = {0, 0, 0, 0, 1, 4};  // isut, isstd, leap, times, types, chars
    for (uint32_t n : counts) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xFF);
    }
  };
  std::string file;
  for (int block = 0; block < 2; ++block) {
    header(file);
    file += std::string("\0\0\0\0\0\0", 6);  // UTC, standard time, abbreviation at 0
    file += std::string("UTC\0", 4);
  }
  return file + "\n" + rule + "\n";
}

TEST(FormatZoneTime, FollowsTheRuleBeyondTheTransitions) {
  const std::string dir = testing::TempDir() + "rule-zones";
  std::filesystem::create_directories(dir + "/Rule");
  const ZoneFolder folder(dir);
  struct RuleCase {
    std::string rule;
    int64_t seconds;
    const char* text;
  };
  const RuleCase cases[] = {
      // 2040-03-11, the second Sunday of March: 02:00 EST becomes 03:00 EDT.
      {"EST5EDT,M3.2.0,M11.1.0", 2215062000 - 1, "2040-03-11 01:59:59 EST"},
      {"EST5EDT,M3.2.0,M11.1.0", 2215062000, "2040-03-11 03:00:00 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 2235621600 - 1, "2040-11-04 01:59:59 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 2235621600, "2040-11-04 01:00:00 EST"},
      // Southern: daylight time from October into the next April.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2209593600, "2040-01-08 11:00:00 AEDT"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2225318400, "2040-07-08 10:00:00 AEST"},
      {"<+0530>-5:30", 0, "1970-01-01 05:30:00 +0530"},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 2225318400, "2040-07-07 22:00:00 -02"},
      // A day of the year without leap days: J60 is 1 March.
      {"XST0XDT,J60/0,J305/0", 2214172800, "2040-03-01 01:00:00 XDT"},
      {"XST0XDT,J60/0,J305/0", 2214172800 - 1, "2040-02-29 23:59:59 XST"},
      // A rule not understood: the last type holds.
      {"XST0XDT", 2214172800, "2040-03-01 00:00:00 UTC"},
  };
  for (const RuleCase& c : cases) {
    std::ofstream(dir + "/Rule/Zone", std::ios::binary | std::ios::trunc) << ZoneFileOfRule(c.rule);
    auto zone = timetext::LoadZone("Rule/Zone");
    ASSERT_TRUE(zone) << zone.error().message;
    EXPECT_EQ(zone->rule, c.rule);
    EXPECT_EQ(timetext::FormatZoneTime(c.seconds, *zone), c.text) << c.rule;
    if (c.rule == "XST0XDT") continue;
    // And as the C library applies the same rule as TZ.
    const LocalZone local(c.rule.c_str());
    for (int64_t t = 2208988800; t < 2240524800; t += 86400 + 3599) {
      EXPECT_EQ(timetext::FormatZoneTime(t, *zone), timetext::FormatLocalTime(t)) << c.rule << t;
    }
  }
}

TEST(LoadZone, FailsWhereThereIsNoZoneData) {
  const std::string dir = testing::TempDir() + "no-zones";
  std::filesystem::create_directories(dir + "/Asia");
  std::ofstream(dir + "/Not/Zone") << "";
  std::ofstream(dir + "/Text") << "not a zone file at all, longer than a header of one.........";
  std::ofstream(dir + "/Short", std::ios::binary) << ZoneFileOfRule("CST-8").substr(0, 60);
  const ZoneFolder folder(dir);
  for (const char* name : {"Asia/Shanghai", "Asia", "Text", "Short"}) {
    auto zone = timetext::LoadZone(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_EQ(zone.error().kind, "ZoneDataMissing");
    EXPECT_EQ(zone.error().message,
              std::string("no zone data for ") + name + " at " + dir + "/" + name);
  }
  EXPECT_EQ(timetext::FormatZoneTime(1713842380, timetext::UtcZone()), "2024-04-23 03:19:40 UTC");
}

TEST(IsZoneName, TakesIanaNamesOnly) {
  for (const char* name : {"UTC", "Asia/Shanghai", "America/Argentina/Buenos_Aires", "Etc/GMT+8",
                           "Etc/GMT-14", "America/Port-au-Prince", "posixrules"}) {
    EXPECT_TRUE(timetext::IsZoneName(name)) << name;
  }
  for (const char* name : {"", "/etc/localtime", "Asia/", "/Asia", "Asia//Shanghai", "../UTC",
                           "Asia/./Shanghai", "Asia/Shang hai", ":UTC", "CST-8,M3", "Asia\\X"}) {
    EXPECT_FALSE(timetext::IsZoneName(name)) << name;
  }
}

TEST(ParseUtcTime, ReadsGuardDutysTimes) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2024-04-23T03:19:40Z", 1713842380},
      {"2017-12-16T03:10:51.000Z", 1513393851},
      {"2024-04-23T03:19:40.999999Z", 1713842380},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-23T03:19:40", std::nullopt},
      {"2024-04-23T03:19:40+08:00", std::nullopt},
      {"2024-04-23 03:19:40Z", std::nullopt},
      {"2024-04-23T03:19:40.Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-04-23T24:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, instant] : cases) {
    EXPECT_EQ(timetext::ParseUtcTime(text), instant) << text;
  }
}

}  // namespace

// The UTC times AWS services write, with and without a fraction; anything
// else is none, not a time read in part.
TEST(ParseUtcMs, ReadsTheFormsAwsWritesAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-04-23T03:19:40Z", 1713842380000},
      {"2024-04-23T03:19:40.5Z", 1713842380500},
      {"2024-04-23T03:19:40.123456Z", 1713842380123},
      {"2024-02-29T00:00:00.000Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-23T24:00:00Z", std::nullopt},
      {"2024-04-23T03:19:40", std::nullopt},
      {"2024-04-23T03:19:40+08:00", std::nullopt},
      {"2024-04-23 03:19:40Z", std::nullopt},
      {"2024-04-23T03:19:40.Z", std::nullopt},
      {"2024-04-23T03:19:4xZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timetext::ParseUtcMs(c.text), c.ms) << c.text;
  }
}
