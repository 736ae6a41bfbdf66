#include "platform/timetext/timetext.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/environment/environment.h"

namespace timetext {
namespace {

static_assert(sizeof(time_t) >= sizeof(int64_t), "instants are 64-bit seconds");

constexpr int64_t kSecondsPerDay = 86400;

// struct tm holds the year in an int, so the C library refuses instants
// beyond about ±6.7e16 seconds (EOVERFLOW). This bound, about a billion
// years either way, is comfortably inside what it converts, and far beyond
// anything a millisecond count in int64_t can reach once divided by 1000.
constexpr int64_t kConvertibleSeconds = int64_t{1} << 55;

struct LocalTime {
  int64_t year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  const char* zone = "";
};

std::optional<std::tm> LocalTm(int64_t seconds) {
  const time_t instant = seconds;
  std::tm fields{};
  if (localtime_r(&instant, &fields) == nullptr) return std::nullopt;
  return fields;
}

LocalTime FromTm(const std::tm& fields) {
  return LocalTime{.year = int64_t{fields.tm_year} + 1900,
                   .month = fields.tm_mon + 1,
                   .day = fields.tm_mday,
                   .hour = fields.tm_hour,
                   .minute = fields.tm_min,
                   .second = fields.tm_sec,
                   .zone = fields.tm_zone != nullptr ? fields.tm_zone : ""};
}

// Division rounding toward minus infinity, for a positive divisor; neither
// can overflow at the ends of the int64_t range.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}
int64_t FloorMod(int64_t a, int64_t b) {
  return a % b < 0 ? a % b + b : a % b;
}

// Year, month and day of the proleptic Gregorian calendar for a count of
// days since 1970-01-01, by whole 400-year eras counted from 0000-03-01 so
// that the leap day falls at the end of each year of the era.
void SetCivilDate(int64_t daysSinceEpoch, LocalTime& out) {
  constexpr int64_t kDaysPerEra = 146097;
  const int64_t days = daysSinceEpoch + 719468;  // 0000-03-01 to 1970-01-01
  const int64_t era = FloorDiv(days, kDaysPerEra);
  const int64_t dayOfEra = days - era * kDaysPerEra;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  out.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  out.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  out.year = yearOfEra + era * 400 + (out.month <= 2 ? 1 : 0);
}

// For instants the C library cannot convert: the zone (offset and
// abbreviation) is the one in force at the nearest instant it can, and the
// calendar fields are computed here from the instant shifted by that offset.
LocalTime BeyondTm(int64_t seconds) {
  const int64_t nearest = std::clamp(seconds, -kConvertibleSeconds, kConvertibleSeconds);
  const std::optional<std::tm> zoneFields = LocalTm(nearest);
  const int64_t offset = zoneFields ? zoneFields->tm_gmtoff : 0;
  // Days and the second of the day apart, so that adding the offset cannot
  // overflow at the ends of the int64_t range.
  const int64_t secondOfDay = FloorMod(seconds, kSecondsPerDay) + offset;
  const int64_t days = FloorDiv(seconds, kSecondsPerDay) + FloorDiv(secondOfDay, kSecondsPerDay);
  const int64_t localSecond = FloorMod(secondOfDay, kSecondsPerDay);
  LocalTime out;
  SetCivilDate(days, out);
  out.hour = static_cast<int>(localSecond / 3600);
  out.minute = static_cast<int>(localSecond / 60 % 60);
  out.second = static_cast<int>(localSecond % 60);
  out.zone = zoneFields && zoneFields->tm_zone != nullptr ? zoneFields->tm_zone : "";
  return out;
}

// Whether `tz` begins as a POSIX TZ rule does, with a zone name and an
// offset ("CST-8", "<+0530>-5:30", "EST5EDT,M3.2.0,M11.1.0"), which the C
// library applies without zone data. Names are those its parser takes: at
// least three letters, or at least three letters, digits and signs in <>.
bool IsPosixRule(std::string_view tz) {
  size_t i = 0;
  if (!tz.empty() && tz[0] == '<') {
    i = tz.find('>');
    if (i == std::string_view::npos || i < 4) return false;
    ++i;
  } else {
    while (i < tz.size() && std::isalpha(static_cast<unsigned char>(tz[i]))) ++i;
    if (i < 3) return false;
  }
  if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
  return i < tz.size() && std::isdigit(static_cast<unsigned char>(tz[i]));
}

// Whether the file the C library would read for the zone `name` holds zone
// data: it starts with the "TZif" magic.
bool HasZoneData(const std::string& name) {
  std::string path = name;
  if (name.front() != '/') {
    const char* dir = environment::NonEmpty("TZDIR");
    path = std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/" + name;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == sizeof magic && std::memcmp(magic, "TZif", sizeof magic) == 0;
}

// The number of `digits` decimal digits at `text[at]`, or none.
std::optional<int> Digits(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<int64_t> ParseUtcMs(std::string_view text) {
  // "2024-04-23T03:19:40" is 19 characters; the separators stand at fixed places.
  constexpr size_t kSecondsEnd = 19;
  if (text.size() < kSecondsEnd + 1 || text.back() != 'Z') return std::nullopt;
  for (const auto& [at, separator] : {std::pair{4, '-'}, std::pair{7, '-'}, std::pair{10, 'T'},
                                      std::pair{13, ':'}, std::pair{16, ':'}}) {
    if (text[at] != separator) return std::nullopt;
  }
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  const auto hour = Digits(text, 11, 2);
  const auto minute = Digits(text, 14, 2);
  const auto second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  int millis = 0;
  const std::string_view fraction = text.substr(kSecondsEnd, text.size() - 1 - kSecondsEnd);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction[0] != '.') return std::nullopt;
    for (size_t i = 1; i < fraction.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(fraction[i]))) return std::nullopt;
      if (i <= 3) millis += (fraction[i] - '0') * (i == 1 ? 100 : i == 2 ? 10 : 1);
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t secondOfDay = int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second;
  return (days * kSecondsPerDay + secondOfDay) * 1000 + millis;
}

std::optional<std::string> UseUtcWhereZoneDataIsMissing() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return std::nullopt;
  const std::string_view value = tz;
  // A leading ':' asks for a zone file; the name is the same either way.
  const std::string_view name = value.starts_with(':') ? value.substr(1) : value;
  // Without data these still come out right: the C library then takes the
  // name for a zone of offset 0, which for these it is.
  if (name.empty() || name == "UTC" || name == "GMT") return std::nullopt;
  if (IsPosixRule(name) || HasZoneData(std::string(name))) return std::nullopt;
  std::string missing(name);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  return missing;
}

std::string FormatLocalTime(int64_t secondsSinceEpoch) {
  const std::optional<std::tm> fields = LocalTm(secondsSinceEpoch);
  const LocalTime t = fields ? FromTm(*fields) : BeyondTm(secondsSinceEpoch);
  const long long year = t.year < 0 ? -t.year : t.year;
  char date[64];
  const int length =
      std::snprintf(date, sizeof date, "%s%04lld-%02d-%02d %02d:%02d:%02d ", t.year < 0 ? "-" : "",
                    year, t.month, t.day, t.hour, t.minute, t.second);
  std::string text(date, static_cast<size_t>(length));
  // The abbreviation points into the C library's zone data: it is copied
  // before anything could reload that data.
  text += t.zone;
  return text;
}

}  // namespace timetext
