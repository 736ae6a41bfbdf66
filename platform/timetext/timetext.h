// Local date and time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace timetext {

// "YYYY-MM-DD HH:MM:SS ZONE" for the instant `secondsSinceEpoch` seconds after
// 1970-01-01 00:00:00 UTC, in the process's local time zone as the C library
// knows it (TZ, else /etc/localtime; it reads TZ again only on tzset()). ZONE
// is the zone's abbreviation at that instant. The calendar is the proleptic
// Gregorian one with a year 0; the year has at least four digits, all of them
// beyond 9999, and a leading '-' when negative. Defined for every int64_t.
std::string FormatLocalTime(int64_t secondsSinceEpoch);

// Milliseconds since 1970-01-01 00:00:00 UTC of a UTC time in the ISO 8601
// form AWS services write, "YYYY-MM-DDTHH:MM:SS" with an optional fraction
// of a second (its first three digits kept) and "Z"; none for any other text.
std::optional<int64_t> ParseUtcMs(std::string_view text);

// Where TZ names a zone whose data is missing here (no file, or no zone data
// in it, under TZDIR or /usr/share/zoneinfo), the C library shows UTC times
// labelled with the first word of the zone's name ("Asia" for
// Asia/Shanghai). This sets TZ to UTC instead, so that times are UTC and say
// so, and returns the zone's name; it returns nothing otherwise. It reads no
// file when TZ is unset or empty, names UTC or GMT (as Lambda's ":UTC" does),
// or is a POSIX rule such as "CST-8", which needs no data. Call it at
// start-up, before any thread runs: it may change the environment.
std::optional<std::string> UseUtcWhereZoneDataIsMissing();

// ---- Named zones, apart from the process's own.

// One of a zone's local times: its offset from UTC and its abbreviation
// ("CST", "EDT", or the offset itself as "+08" where the zone has no
// letters).
struct ZoneType {
  int32_t offset = 0;  // seconds east of UTC
  std::string abbreviation;
};

// A time zone as its TZif file describes it: the instants at which its
// local time changes, and, beyond the last of them, its POSIX rule (the
// file's footer, such as "EST5EDT,M3.2.0,M11.1.0"). Read once and used for
// any number of times, without TZ or the C library's state.
struct Zone {
  std::string name;
  std::vector<int64_t> transitions;  // ascending
  std::vector<uint8_t> typeAt;       // of each transition
  std::vector<ZoneType> types;       // the first: before any transition
  std::string rule;                  // empty: the last type holds on
};

// UTC, which needs no data.
Zone UtcZone();

// Whether `name` reads as an IANA zone's name: "UTC", "Asia/Shanghai",
// "America/Argentina/Buenos_Aires", "Etc/GMT+8": parts of ASCII letters,
// digits, '_', '-' and '+' between single slashes, none of them "." or "..".
bool IsZoneName(std::string_view name);

// The zone `name` from its TZif file under TZDIR, else /usr/share/zoneinfo.
// "ZoneDataMissing" where there is no such file or it holds no zone data.
platform::Result<Zone> LoadZone(std::string_view name);

// The type in force at the instant.
ZoneType TypeAt(const Zone& zone, int64_t secondsSinceEpoch);

// "YYYY-MM-DD HH:MM:SS ZONE" as FormatLocalTime writes it, in `zone`.
std::string FormatZoneTime(int64_t secondsSinceEpoch, const Zone& zone);

// The instant of an RFC 3339 time in UTC as GuardDuty writes its times
// ("2024-04-23T03:19:40Z", "2017-12-16T03:10:51.000Z"), to the second,
// the fraction dropped; none for any other text.
std::optional<int64_t> ParseUtcTime(std::string_view text);

}  // namespace timetext
