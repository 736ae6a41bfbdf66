// UTF-8 helpers shared by the JSON reader and writer (internal to platform/json).
#pragma once

#include <cstddef>
#include <cstdint>

namespace json::utf8 {

// The replacement character U+FFFD, encoded.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at `p` (a byte of
// 0x80 or above), or 0 when that byte begins none. Follows the table of
// well-formed byte sequences of the Unicode standard, so overlong forms,
// encoded surrogates (ED A0..BF) and values above U+10FFFF are rejected.
inline size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const auto in = [](unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
  };
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char lead = p[0];
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Writes the code point `cp` (at most U+10FFFF, not a surrogate) in UTF-8 at
// `out`; returns the end of what it wrote (at most four bytes).
inline char* Encode(uint32_t cp, char* out) {
  const auto byte = [](uint32_t bits) { return static_cast<char>(bits); };
  if (cp < 0x80) {
    *out++ = byte(cp);
  } else if (cp < 0x800) {
    *out++ = byte(0xC0 | (cp >> 6));
    *out++ = byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = byte(0xE0 | (cp >> 12));
    *out++ = byte(0x80 | ((cp >> 6) & 0x3F));
    *out++ = byte(0x80 | (cp & 0x3F));
  } else {
    *out++ = byte(0xF0 | (cp >> 18));
    *out++ = byte(0x80 | ((cp >> 12) & 0x3F));
    *out++ = byte(0x80 | ((cp >> 6) & 0x3F));
    *out++ = byte(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace json::utf8
