// Local date and time texts.
#pragma once

#include <cstdint>
#include <string>

namespace timetext {

// "YYYY-MM-DD HH:MM:SS ZONE" for the instant `secondsSinceEpoch` seconds after
// 1970-01-01 00:00:00 UTC, in the process's local time zone as the C library
// knows it (TZ, else /etc/localtime; it reads TZ again only on tzset()). ZONE
// is the zone's abbreviation at that instant. The calendar is the proleptic
// Gregorian one with a year 0; the year has at least four digits, all of them
// beyond 9999, and a leading '-' when negative. Defined for every int64_t.
std::string FormatLocalTime(int64_t secondsSinceEpoch);

}  // namespace timetext
