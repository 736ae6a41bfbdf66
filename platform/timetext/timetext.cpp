#include "platform/timetext/timetext.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The calendar fields of the instant `seconds` shifted by `offset`, for
// every int64_t: days and the second of the day apart, so that adding the
// offset cannot overflow at the ends of the range.
LocalTime CivilTime(int64_t seconds, int64_t offset) {
  const int64_t secondOfDay = FloorMod(seconds, kSecondsPerDay) + offset;
  const int64_t days = FloorDiv(seconds, kSecondsPerDay) + FloorDiv(secondOfDay, kSecondsPerDay);
  const int64_t localSecond = FloorMod(secondOfDay, kSecondsPerDay);
  LocalTime out;
  SetCivilDate(days, out);
  out.hour = static_cast<int>(localSecond / 3600);
  out.minute = static_cast<int>(localSecond / 60 % 60);
  out.second = static_cast<int>(localSecond % 60);
  return out;
}

// For instants the C library cannot convert: the zone (offset and
// abbreviation) is the one in force at the nearest instant it can, and the
// calendar fields are computed here from the instant shifted by that offset.
LocalTime BeyondTm(int64_t seconds) {
  const int64_t nearest = std::clamp(seconds, -kConvertibleSeconds, kConvertibleSeconds);
  const std::optional<std::tm> zoneFields = LocalTm(nearest);
  LocalTime out = CivilTime(seconds, zoneFields ? zoneFields->tm_gmtoff : 0);
  out.zone = zoneFields && zoneFields->tm_zone != nullptr ? zoneFields->tm_zone : "";
  return out;
}

// "YYYY-MM-DD HH:MM:SS ZONE".
std::string Format(const LocalTime& t) {
  const long long year = t.year < 0 ? -t.year : t.year;
  char date[64];
  const int length =
      std::snprintf(date, sizeof date, "%s%04lld-%02d-%02d %02d:%02d:%02d ", t.year < 0 ? "-" : "",
                    year, t.month, t.day, t.hour, t.minute, t.second);
  std::string text(date, static_cast<size_t>(length));
  // The abbreviation points into the C library's zone data (or a Zone's):
  // it is copied before anything could reload that data.
  text += t.zone;
  return text;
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

// ---- Zones read from their TZif files.

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int64_t year) {
  return FloorMod(year, 4) == 0 && (FloorMod(year, 100) != 0 || FloorMod(year, 400) == 0);
}

int DaysInMonth(int64_t year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays.at(static_cast<size_t>(month - 1));
}

// A reader of a POSIX TZ rule's text, as a TZif footer holds it.
class RuleText {
 public:
  explicit RuleText(std::string_view text) : text_(text) {}

  bool AtEnd() const { return i_ == text_.size(); }
  bool Take(char c) {
    if (i_ < text_.size() && text_[i_] == c) return ++i_, true;
    return false;
  }

  // A zone's abbreviation: letters, or anything between < and >.
  std::optional<std::string> Name() {
    const size_t begin = i_;
    if (Take('<')) {
      const size_t end = text_.find('>', i_);
      if (end == std::string_view::npos) return std::nullopt;
      i_ = end + 1;
      return std::string(text_.substr(begin + 1, end - begin - 1));
    }
    while (i_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[i_]))) ++i_;
    if (i_ - begin < 3) return std::nullopt;
    return std::string(text_.substr(begin, i_ - begin));
  }

  std::optional<int64_t> Number() {
    const size_t begin = i_;
    int64_t value = 0;
    while (i_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_])) &&
           i_ - begin < 4) {
      value = value * 10 + (text_[i_++] - '0');
    }
    if (i_ == begin) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int64_t> Time() {
    const int64_t sign = Take('-') ? -1 : (Take('+'), 1);
    std::optional<int64_t> seconds = Number();
    if (!seconds) return std::nullopt;
    *seconds *= 3600;
    for (const int64_t unit : {60, 1}) {
      if (!Take(':')) break;
      const std::optional<int64_t> part = Number();
      if (!part) return std::nullopt;
      *seconds += *part * unit;
    }
    return sign * *seconds;
  }

 private:
  std::string_view text_;
  size_t i_ = 0;
};

// When in a year a rule's daylight time begins or ends: Mm.w.d (day d of
// week w of month m, 5 the last), Jn (day n, 1 to 365, no leap day) or n
// (day n from 0, leap day counted), at a local time, 02:00 unless given.
struct RuleDate {
  char form = 'M';
  int month = 0, week = 0, day = 0;
  int64_t time = 7200;

  // Days since the epoch of that date in `year`.
  int64_t DaysIn(int64_t year) const {
    if (form == 'J') {
      const int64_t leap = IsLeapYear(year) && day >= 60 ? 1 : 0;
      return DaysFromCivil(year, 1, 1) + day - 1 + leap;
    }
    if (form == 'n') return DaysFromCivil(year, 1, 1) + day;
    const int64_t first = DaysFromCivil(year, month, 1);
    const int64_t firstWeekday = FloorMod(first + 4, 7);  // 1970-01-01 was a Thursday
    int64_t dayOfMonth = 1 + FloorMod(day - firstWeekday, 7) + int64_t{week - 1} * 7;
    while (dayOfMonth > DaysInMonth(year, month)) dayOfMonth -= 7;
    return first + dayOfMonth - 1;
  }
};

std::optional<RuleDate> ReadRuleDate(RuleText& text) {
  RuleDate date;
  if (text.Take('M')) {
    const auto month = text.Number();
    const auto week = text.Take('.') ? text.Number() : std::nullopt;
    const auto day = text.Take('.') ? text.Number() : std::nullopt;
    if (!month || !week || !day || *month < 1 || *month > 12 || *week < 1 || *week > 5 ||
        *day > 6) {
      return std::nullopt;
    }
    date.month = static_cast<int>(*month);
    date.week = static_cast<int>(*week);
    date.day = static_cast<int>(*day);
  } else {
    date.form = text.Take('J') ? 'J' : 'n';
    const auto day = text.Number();
    if (!day || *day > 365 || (date.form == 'J' && *day < 1)) return std::nullopt;
    date.day = static_cast<int>(*day);
  }
  if (text.Take('/')) {
    const auto time = text.Time();
    if (!time) return std::nullopt;
    date.time = *time;
  }
  return date;
}

// A POSIX rule: standard time, and daylight time between two dates.
struct Rule {
  ZoneType standard;
  std::optional<ZoneType> daylight;
  RuleDate start, end;
};

std::optional<Rule> ReadRule(std::string_view rule) {
  RuleText text(rule);
  Rule out;
  const auto standardName = text.Name();
  const auto standardWest = standardName ? text.Time() : std::nullopt;
  if (!standardWest) return std::nullopt;
  out.standard = {.offset = static_cast<int32_t>(-*standardWest), .abbreviation = *standardName};
  if (text.AtEnd()) return out;
  const auto daylightName = text.Name();
  if (!daylightName) return std::nullopt;
  int64_t daylightWest = *standardWest - 3600;
  if (!text.AtEnd() && !text.Take(',')) {
    const auto west = text.Time();
    if (!west || !text.Take(',')) return std::nullopt;
    daylightWest = *west;
  }
  out.daylight =
      ZoneType{.offset = static_cast<int32_t>(-daylightWest), .abbreviation = *daylightName};
  const auto start = ReadRuleDate(text);
  const auto end = start && text.Take(',') ? ReadRuleDate(text) : std::nullopt;
  if (!end || !text.AtEnd()) return std::nullopt;
  out.start = *start;
  out.end = *end;
  return out;
}

// The type a rule gives at an instant.
ZoneType RuleTypeAt(const Rule& rule, int64_t seconds) {
  if (!rule.daylight) return rule.standard;
  LocalTime local = CivilTime(seconds, rule.standard.offset);
  const int64_t year = local.year;
  // Daylight time begins at a local standard time and ends at a local
  // daylight time.
  const int64_t begins =
      rule.start.DaysIn(year) * kSecondsPerDay + rule.start.time - rule.standard.offset;
  const int64_t ends =
      rule.end.DaysIn(year) * kSecondsPerDay + rule.end.time - rule.daylight->offset;
  const bool daylight =
      begins < ends ? seconds >= begins && seconds < ends : seconds < ends || seconds >= begins;
  return daylight ? *rule.daylight : rule.standard;
}

// A reader of a TZif file's big-endian fields.
class TzifBytes {
 public:
  explicit TzifBytes(std::string_view bytes) : bytes_(bytes) {}
  bool Has(size_t n) const { return bytes_.size() - at_ >= n; }
  size_t At() const { return at_; }
  void Skip(size_t n) { at_ += n; }
  int64_t Signed(size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes_[at_++]);
    if (width < 8 && (value >> (width * 8 - 1)) != 0) value |= ~uint64_t{0} << (width * 8);
    return static_cast<int64_t>(value);
  }
  std::string_view Rest() const { return bytes_.substr(at_); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

struct TzifCounts {
  size_t isUt, isStd, leap, times, types, chars;
  // The bytes of the data block that follows the header, for times of `width`.
  size_t Block(size_t width) const {
    return times * width + times + types * 6 + chars + leap * (width + 4) + isStd + isUt;
  }
};

std::optional<std::pair<char, TzifCounts>> ReadTzifHeader(TzifBytes& in) {
  constexpr size_t kHeader = 44;
  if (!in.Has(kHeader) || in.Rest().substr(0, 4) != "TZif") return std::nullopt;
  in.Skip(4);
  const char version = static_cast<char>(in.Signed(1));
  in.Skip(15);
  std::array<size_t, 6> n{};
  for (size_t& count : n) count = static_cast<size_t>(in.Signed(4) & 0xFFFFFFFF);
  return std::pair{version, TzifCounts{n[0], n[1], n[2], n[3], n[4], n[5]}};
}

// The zone of a TZif file's bytes: its version 2+ block where it has one.
std::optional<Zone> ParseTzif(std::string_view bytes) {
  TzifBytes in(bytes);
  auto header = ReadTzifHeader(in);
  if (!header) return std::nullopt;
  size_t width = 4;
  if (header->first >= '2') {
    if (!in.Has(header->second.Block(4))) return std::nullopt;
    in.Skip(header->second.Block(4));
    header = ReadTzifHeader(in);
    if (!header) return std::nullopt;
    width = 8;
  }
  const TzifCounts& n = header->second;
  if (n.types == 0 || !in.Has(n.Block(width))) return std::nullopt;
  Zone zone;
  for (size_t i = 0; i < n.times; ++i) zone.transitions.push_back(in.Signed(width));
  for (size_t i = 0; i < n.times; ++i) {
    const auto type = static_cast<uint8_t>(in.Signed(1));
    if (type >= n.types) return std::nullopt;
    zone.typeAt.push_back(type);
  }
  std::vector<std::pair<int32_t, size_t>> types;
  for (size_t i = 0; i < n.types; ++i) {
    const auto offset = static_cast<int32_t>(in.Signed(4));
    in.Skip(1);  // whether it is daylight time: the abbreviation says
    types.emplace_back(offset, static_cast<size_t>(in.Signed(1) & 0xFF));
  }
  const std::string_view chars = in.Rest().substr(0, n.chars);
  for (const auto& [offset, index] : types) {
    if (index >= chars.size()) return std::nullopt;
    const std::string_view from = chars.substr(index);
    zone.types.push_back(
        {.offset = offset, .abbreviation = std::string(from.substr(0, from.find('\0')))});
  }
  in.Skip(n.Block(width) - n.times * (width + 1) - n.types * 6);
  if (width == 8) {
    const std::string_view footer = in.Rest();
    if (footer.size() >= 2 && footer.front() == '\n') {
      const size_t end = footer.find('\n', 1);
      if (end != std::string_view::npos) zone.rule = std::string(footer.substr(1, end - 1));
    }
  }
  return zone;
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
  return Format(fields ? FromTm(*fields) : BeyondTm(secondsSinceEpoch));
}

Zone UtcZone() {
  return {.name = "UTC", .transitions = {}, .typeAt = {}, .types = {{0, "UTC"}}, .rule = {}};
}

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  size_t begin = 0;
  while (true) {
    const size_t end = std::min(name.find('/', begin), name.size());
    const std::string_view part = name.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '+' &&
          c != '.') {
        return false;
      }
    }
    if (end == name.size()) return true;
    begin = end + 1;
  }
}

platform::Result<Zone> LoadZone(std::string_view name) {
  const char* dir = environment::NonEmpty("TZDIR");
  const std::string path =
      std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
  // A zone's file is a few kilobytes; a larger one is none.
  constexpr size_t kMaxBytes = 1 << 20;
  std::string bytes;
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    ssize_t got = 0;
    while (bytes.size() <= kMaxBytes && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
  }
  std::optional<Zone> zone = bytes.size() <= kMaxBytes ? ParseTzif(bytes) : std::nullopt;
  if (!zone) {
    return platform::Fail("ZoneDataMissing",
                          "no zone data for " + std::string(name) + " at " + path);
  }
  zone->name = std::string(name);
  return std::move(*zone);
}

ZoneType TypeAt(const Zone& zone, int64_t secondsSinceEpoch) {
  const auto after =
      std::upper_bound(zone.transitions.begin(), zone.transitions.end(), secondsSinceEpoch);
  if (after == zone.transitions.end() && !zone.rule.empty()) {
    if (const std::optional<Rule> rule = ReadRule(zone.rule)) {
      return RuleTypeAt(*rule, secondsSinceEpoch);
    }
  }
  if (after == zone.transitions.begin()) return zone.types.front();
  const size_t index = static_cast<size_t>(after - zone.transitions.begin()) - 1;
  return zone.types.at(zone.typeAt.at(index));
}

std::string FormatZoneTime(int64_t secondsSinceEpoch, const Zone& zone) {
  const ZoneType type = TypeAt(zone, secondsSinceEpoch);
  LocalTime local = CivilTime(secondsSinceEpoch, type.offset);
  local.zone = type.abbreviation.c_str();
  return Format(local);
}

std::optional<int64_t> ParseUtcTime(std::string_view text) {
  const std::optional<int64_t> ms = ParseUtcMs(text);
  if (!ms) return std::nullopt;
  return FloorDiv(*ms, 1000);
}

}  // namespace timetext
