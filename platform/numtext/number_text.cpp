#include "platform/numtext/number_text.h"

#include <locale.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/utf8text/utf8text.h"

namespace numtext {
namespace {

// ---------------------------------------------------------------------------
// Formatting

// The shortest round-trip digits of a finite, non-zero magnitude, as
// std::to_chars writes them in scientific form ("d[.ddd]e±XX"), taken apart.
struct Decimal {
  std::array<char, 32> scientific;  // the to_chars text itself
  size_t scientificLength = 0;
  std::array<char, 17> digits;  // a double never needs more than 17
  int count = 0;
  int exponent = 0;  // power of ten of the first digit
};

Decimal ShortestDecimal(double magnitude) {
  Decimal d;
  const auto written = std::to_chars(d.scientific.data(), d.scientific.data() + d.scientific.size(),
                                     magnitude, std::chars_format::scientific);
  d.scientificLength = static_cast<size_t>(written.ptr - d.scientific.data());
  const char* p = d.scientific.data();
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  const bool negativeExponent = p[1] == '-';
  std::from_chars(p + 2, written.ptr, d.exponent);
  if (negativeExponent) d.exponent = -d.exponent;
  return d;
}

// The texts that need no digits, or nullptr when `value` has digits to write.
const char* SpecialText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return nullptr;
}

size_t PlainLength(const Decimal& d) {
  if (d.exponent >= d.count - 1) return static_cast<size_t>(d.exponent) + 1;  // integer
  if (d.exponent >= 0) return static_cast<size_t>(d.count) + 1;               // point inside
  return static_cast<size_t>(d.count - d.exponent) + 1;                       // "0.", zeros
}

void AppendPlain(std::string& out, const Decimal& d) {
  const std::string_view digits(d.digits.data(), static_cast<size_t>(d.count));
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += digits;
  } else if (d.exponent >= d.count - 1) {
    out += digits;
    out.append(static_cast<size_t>(d.exponent - (d.count - 1)), '0');
  } else {
    const size_t integerDigits = static_cast<size_t>(d.exponent) + 1;
    out += digits.substr(0, integerDigits);
    out += '.';
    out += digits.substr(integerDigits);
  }
}

std::string Format(double value, bool compact) {
  if (const char* special = SpecialText(value)) return special;
  const Decimal d = ShortestDecimal(std::fabs(value));
  const bool exponentForm = compact && (d.exponent < -4 || d.exponent > 5);
  const size_t length = exponentForm ? d.scientificLength : PlainLength(d);
  std::string out;
  out.reserve(length + 1);
  if (value < 0) out += '-';
  if (exponentForm) {
    // to_chars already writes exactly this form, two exponent digits at least.
    out.append(d.scientific.data(), d.scientificLength);
  } else {
    AppendPlain(out, d);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

std::unexpected<platform::Error> InvalidSyntax(std::string_view text) {
  return platform::Fail("NumError", "parsing " + Quote(text) + ": invalid syntax");
}

std::unexpected<platform::Error> OutOfRange(std::string_view text) {
  return platform::Fail("NumError", "parsing " + Quote(text) + ": value out of range");
}

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsDigit(char c, bool hex) {
  return IsDecimalDigit(c) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != lowerWord[i]) return false;
  }
  return true;
}

// Moves `pos` over a run of digits in which single underscores may separate
// two digits; `openedByPrefix` lets an underscore also stand first, directly
// behind "0x". Stops before any underscore that breaks the rule, so that the
// caller's check for the end of the text refuses it. Returns the digit count.
size_t SkipDigits(std::string_view text, size_t& pos, bool hex, bool openedByPrefix) {
  size_t digits = 0;
  for (; pos < text.size(); ++pos) {
    if (IsDigit(text[pos], hex)) {
      ++digits;
      continue;
    }
    // Looking ahead for a digit also rules out two underscores in a row.
    const bool separates = text[pos] == '_' && (digits > 0 || openedByPrefix) &&
                           pos + 1 < text.size() && IsDigit(text[pos + 1], hex);
    if (!separates) break;
  }
  return digits;
}

// Whether `body` (the text behind any sign) is a whole decimal number, or,
// with `hex`, a whole hexadecimal one behind its "0x".
bool IsWellFormedNumber(std::string_view body, bool hex) {
  size_t pos = hex ? 2 : 0;
  size_t mantissaDigits = SkipDigits(body, pos, hex, hex);
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    mantissaDigits += SkipDigits(body, pos, hex, false);
  }
  if (mantissaDigits == 0) return false;
  const bool hasExponent = pos < body.size() && (hex ? (body[pos] == 'p' || body[pos] == 'P')
                                                     : (body[pos] == 'e' || body[pos] == 'E'));
  if (!hasExponent) return !hex && pos == body.size();
  ++pos;
  if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
  return SkipDigits(body, pos, false, false) > 0 && pos == body.size();
}

bool StartsWithHexPrefix(std::string_view body) {
  return body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
}

// from_chars refuses results that round to zero as well as to infinity.
// strtod tells the two apart and rounds an underflow correctly; it reads the
// decimal point by locale, hence the explicit "C" locale. Only this rare
// path pays for creating it.
platform::Result<double> ConvertOutOfRange(const std::string& unsignedNumber,
                                           std::string_view original) {
  const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (c == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
  const double value = strtod_l(unsignedNumber.c_str(), nullptr, c);
  freelocale(c);
  if (std::isinf(value)) return OutOfRange(original);
  return value;
}

// Converts a well-formed, unsigned number (underscores allowed) to the
// nearest double.
platform::Result<double> ConvertNumber(std::string_view body, bool hex, std::string_view original) {
  std::string stripped;
  if (body.find('_') != std::string_view::npos) {
    stripped.reserve(body.size());
    for (const char c : body) {
      if (c != '_') stripped += c;
    }
    body = stripped;
  }
  // from_chars takes hexadecimal digits without their "0x".
  const std::string_view digits = hex ? body.substr(2) : body;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return ConvertOutOfRange(std::string(body), original);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // The syntax was checked beforehand, so from_chars must take it all.
    throw std::logic_error("from_chars refused a checked number: " + std::string(body));
  }
  return value;
}

}  // namespace

std::string FormatCompact(double value) {
  return Format(value, true);
}

std::string FormatPlain(double value) {
  return Format(value, false);
}

platform::Result<double> ParseFloat(std::string_view text) {
  if (EqualsIgnoringCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool negative = !text.empty() && text[0] == '-';
  const bool hasSign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::string_view body = hasSign ? text.substr(1) : text;
  if (EqualsIgnoringCase(body, "inf") || EqualsIgnoringCase(body, "infinity")) {
    const double infinity = std::numeric_limits<double>::infinity();
    return negative ? -infinity : infinity;
  }
  const bool hex = StartsWithHexPrefix(body);
  if (!IsWellFormedNumber(body, hex)) return InvalidSyntax(text);
  auto magnitude = ConvertNumber(body, hex, text);
  if (!magnitude) return magnitude;
  return negative ? -*magnitude : *magnitude;
}

platform::Result<int64_t> ParseInt(std::string_view text) {
  const bool hasSign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::string_view digits = hasSign ? text.substr(1) : text;
  if (digits.empty()) return InvalidSyntax(text);
  for (const char c : digits) {
    if (!IsDecimalDigit(c)) return InvalidSyntax(text);
  }
  // from_chars takes a '-' but no '+'.
  const std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  const auto converted = std::from_chars(number.data(), number.data() + number.size(), value);
  if (converted.ec == std::errc::result_out_of_range) return OutOfRange(text);
  return value;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (utf8text::IsControl(c)) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string QuoteCut(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return Quote(text);
  return Quote(utf8text::CutBeforeCharacter(text, maxBytes)) + "...";
}

}  // namespace numtext
