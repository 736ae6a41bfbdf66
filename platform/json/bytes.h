// Finding the next byte of interest in a string, many bytes at a time, for
// the scanners of the JSON reader and writer (internal to platform/json).
//
// Strings are most of a JSON text, and most of their bytes need no care, so
// the scanners look for the next byte that does: sixteen bytes at a time with
// SSE2 where the target has it, then eight at a time in a 64-bit word, then
// one by one for the last few bytes before the end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::bytes {

// Which bytes stop a scan. A backslash and every byte outside ASCII always do.
struct Stops {
  bool quote;     // '"'
  bool controls;  // below U+0020
  bool html;      // '<', '>' and '&'
};

template <Stops S>
constexpr bool IsStop(unsigned char c) {
  return c == '\\' || c >= 0x80 || (S.quote && c == '"') || (S.controls && c < 0x20) ||
         (S.html && (c == '<' || c == '>' || c == '&'));
}

namespace word {

static_assert(std::endian::native == std::endian::little, "lowest set bit = first byte in memory");

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHigh = 0x8080808080808080;

// Each test sets bit 7 of the bytes of the result whose byte in `w` passes.
// Bits above the first such byte may be set falsely (borrows), so only the
// lowest set bit is meaningful, and it is exact.
inline uint64_t Equal(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}

inline uint64_t Below(uint64_t w, unsigned char limit) {
  return (w - kOnes * limit) & ~w & kHigh;
}

template <Stops S>
uint64_t StopMarks(uint64_t w) {
  uint64_t marks = Equal(w, '\\') | (w & kHigh);
  if constexpr (S.quote) marks |= Equal(w, '"');
  if constexpr (S.controls) marks |= Below(w, 0x20);
  if constexpr (S.html) marks |= Equal(w, '<') | Equal(w, '>') | Equal(w, '&');
  return marks;
}

}  // namespace word

#if defined(__SSE2__)
// Bit i set where byte i of the sixteen at `p` stops the scan.
template <Stops S>
unsigned StopBits(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto equal = [x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  __m128i marks = equal('\\');
  if constexpr (S.quote) marks = _mm_or_si128(marks, equal('"'));
  if constexpr (S.controls) {
    // Unsigned x <= 0x1F exactly when min(x, 0x1F) == x.
    marks = _mm_or_si128(marks, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
  }
  if constexpr (S.html) {
    marks = _mm_or_si128(marks, _mm_or_si128(equal('<'), _mm_or_si128(equal('>'), equal('&'))));
  }
  // The sign bits of x are the bytes outside ASCII.
  return static_cast<unsigned>(_mm_movemask_epi8(marks) | _mm_movemask_epi8(x));
}
#endif

// The first byte in [p, end) that stops the scan, or `end`.
template <Stops S>
const char* FindStop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (const unsigned bits = StopBits<S>(p)) return p + std::countr_zero(bits);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (const uint64_t marks = word::StopMarks<S>(w)) return p + std::countr_zero(marks) / 8;
    p += 8;
  }
  while (p < end && !IsStop<S>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Copies the bytes from `p` up to the first that stops the scan (or `end`) to
// `out`, and returns where it stopped; `out` is moved past the copy. Copies
// whole blocks, so it may write up to 15 bytes beyond the copy: `out` needs
// room for all of [p, end).
template <Stops S>
const char* CopyUntilStop(const char* p, const char* end, char*& out) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned bits = StopBits<S>(p);
    std::memcpy(out, p, 16);
    const int plain = bits ? std::countr_zero(bits) : 16;
    p += plain;
    out += plain;
    if (bits) return p;
  }
#endif
  const char* stop = FindStop<S>(p, end);
  std::memcpy(out, p, static_cast<size_t>(stop - p));
  out += stop - p;
  return stop;
}

}  // namespace json::bytes
