// Local date and time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace timetext
