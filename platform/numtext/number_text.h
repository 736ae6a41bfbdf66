// Number texts: shortest round-trip decimal forms of doubles, and parsing of
// numbers from configuration and headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace numtext {

// Shortest digits that read back as the same value; plain decimal when the
// leading digit's exponent x is in [-4, 5], else d.ddde±XX (at least two
// exponent digits). 1234567 -> "1.234567e+06", 0.00001 -> "1e-05".
std::string FormatCompact(double value);

// Shortest digits, always in plain decimal: 1e21 -> "1000000000000000000000".
std::string FormatPlain(double value);

// In both forms negative values, -0 included, have a leading '-', and the
// values without digits are "NaN", "+Inf" and "-Inf".

// A 64-bit float from text: optional sign; decimal with optional exponent;
// 0x hexadecimal with a mandatory p exponent; single underscores between
// digits and after 0x; inf, infinity (signed) and nan (unsigned) in any case.
// Nearest-even rounding; underflow gives zero or a subnormal. Failures
// (kind "NumError"): `parsing "TEXT": invalid syntax` or
// `parsing "TEXT": value out of range`.
platform::Result<double> ParseFloat(std::string_view text);

// A signed decimal 64-bit integer (optional sign, digits only); failures as above.
platform::Result<int64_t> ParseInt(std::string_view text);

// `text` in double quotes as an error message shows it, with quotes,
// backslashes and control characters escaped (\n, \t, \r, \xHH) so that
// the message stays on one log line.
std::string Quote(std::string_view text);

// As Quote, of at most the first `maxBytes` bytes of `text`, cut before a
// UTF-8 character rather than inside one and followed by "..." when cut:
// for a text of unknown length, such as one from a message, in a log line.
std::string QuoteCut(std::string_view text, std::size_t maxBytes);

}  // namespace numtext
