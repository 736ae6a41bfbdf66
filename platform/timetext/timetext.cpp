#include "platform/timetext/timetext.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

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

}  // namespace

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
