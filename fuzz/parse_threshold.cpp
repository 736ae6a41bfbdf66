// The threshold parser (and the integer parser that reads the deadline
// header) on arbitrary texts.
//
// Properties: failures have the documented kind and message form; plain
// decimal and hexadecimal texts without underscores are accepted exactly
// when the C library's strtod reads them whole, with the same value, and
// out of range exactly when strtod overflows; every accepted value reads
// back unchanged from both of its written forms; integers agree with strtoll.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/numtext/number_text.h"

namespace {

using fuzzing::Broken;
using fuzzing::Require;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Texts on which strtod's rules and the parser's coincide: an optional sign,
// then either decimal digits with an optional point and exponent, or 0x with
// hexadecimal digits, an optional point and a mandatory p exponent. What
// strtod accepts beyond that (leading space, "0x1" without p, inf and nan
// words) is left out, and so are underscores, which strtod does not know.
bool IsComparable(std::string_view text) {
  size_t at = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  const std::string_view body = text.substr(at);
  const bool hex = body.starts_with("0x") || body.starts_with("0X");
  if (hex) {
    at += 2;
    const size_t p = text.find_first_of("pP", at);
    if (p == std::string_view::npos) return false;
    for (size_t i = at; i < p; ++i) {
      if (!IsHexDigit(text[i]) && text[i] != '.') return false;
    }
    at = p + 1;
  } else {
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
      if (!IsDigit(text[at]) && text[at] != '.') return false;
    }
    if (at < text.size()) ++at;  // past the exponent mark
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  for (; at < text.size(); ++at) {
    if (!IsDigit(text[at])) return false;
  }
  return !body.empty();
}

void CheckError(std::string_view text, const platform::Error& error) {
  Require(error.kind == "NumError", "failure kind is NumError", error.kind);
  Require(
      error.message.starts_with("parsing ") && (error.message.ends_with(": invalid syntax") ||
                                                error.message.ends_with(": value out of range")),
      "failure message has the documented form", error.message);
  (void)text;
}

void CheckAgainstStrtod(const std::string& text, const platform::Result<double>& ours) {
  errno = 0;
  char* end = nullptr;
  const double theirs = std::strtod(text.c_str(), &end);
  const bool whole = end == text.c_str() + text.size() && !text.empty();
  if (!whole) {
    Require(!ours, "refused where strtod does not read the whole text", text);
    return;
  }
  if (std::isinf(theirs)) {
    Require(!ours && ours.error().message.ends_with("value out of range"),
            "out of range exactly where strtod overflows", text);
    return;
  }
  if (!ours) Broken("accepted where strtod reads the whole text", ours.error().message);
  Require(*ours == theirs && std::signbit(*ours) == std::signbit(theirs), "same value as strtod",
          text);
}

void CheckRoundTrip(double value) {
  for (const std::string& written : {numtext::FormatCompact(value), numtext::FormatPlain(value)}) {
    const auto back = numtext::ParseFloat(written);
    Require(back.has_value(), "written form reads back", written);
    const bool same = std::isnan(value)
                          ? std::isnan(*back)
                          : *back == value && std::signbit(*back) == std::signbit(value);
    Require(same, "written form reads back as the same value", written);
  }
}

void CheckInteger(const std::string& text) {
  const auto ours = numtext::ParseInt(text);
  if (!ours) CheckError(text, ours.error());
  size_t at = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  if (at == text.size()) return;
  for (; at < text.size(); ++at) {
    if (!IsDigit(text[at])) return;
  }
  errno = 0;
  const long long theirs = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    Require(!ours && ours.error().message.ends_with("value out of range"),
            "integer out of range where strtoll is", text);
  } else {
    Require(ours && *ours == theirs, "integer agrees with strtoll", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // strtod reads the decimal point of the locale; the parser always reads '.'.
  std::setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzzing::AsText(data, size));
  const auto ours = numtext::ParseFloat(text);
  if (ours) {
    CheckRoundTrip(*ours);
  } else {
    CheckError(text, ours.error());
  }
  if (IsComparable(text) && std::memchr(text.data(), '\0', text.size()) == nullptr) {
    CheckAgainstStrtod(text, ours);
  }
  CheckInteger(text);
  return 0;
}
