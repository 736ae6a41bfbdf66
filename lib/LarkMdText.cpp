#include "lib/LarkMdText.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kNextLine = "\xC2\x85";      // U+0085
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

bool StartsCodePoint(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The bytes of the first `limit` code points of `text`.
std::string_view FirstCodePoints(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!StartsCodePoint(text[i])) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// The entity that shows a markup character as itself; empty for any other.
std::string_view MarkupEntity(char c) {
  switch (c) {
    case '<':
      return "&#60;";
    case '>':
      return "&#62;";
    case '[':
      return "&#91;";
    case ']':
      return "&#93;";
    default:
      return {};
  }
}

// Whether a byte may start what is written otherwise: a markup character,
// a line break, or the first byte of U+0085, U+2028 and U+2029.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  for (const unsigned char c : std::string_view("<>[]\r\n\xC2\xE2")) special[c] = true;
  return special;
}();

bool IsPlain(std::string_view value) {
  return std::ranges::none_of(value,
                              [](char c) { return kSpecial[static_cast<unsigned char>(c)]; });
}

// The bytes of the line break that `text` starts with; 0 when it starts
// with none.
std::size_t LineBreakLength(std::string_view text) {
  if (text.starts_with("\r\n")) return 2;
  if (text.starts_with('\r') || text.starts_with('\n')) return 1;
  for (const std::string_view lineBreak : {kNextLine, kLineSeparator, kParagraphSeparator}) {
    if (text.starts_with(lineBreak)) return lineBreak.size();
  }
  return 0;
}

}  // namespace

// The runs between markup characters and line breaks are appended whole.
void AppendLarkMdLine(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!kSpecial[static_cast<unsigned char>(value[i])]) continue;
    const std::string_view entity = MarkupEntity(value[i]);
    const std::size_t lineBreak = entity.empty() ? LineBreakLength(value.substr(i)) : 0;
    if (entity.empty() && lineBreak == 0) continue;
    out.append(value.substr(run, i - run));
    out.append(entity.empty() ? std::string_view(" ") : entity);
    run = i + std::max<std::size_t>(lineBreak, 1);
    i = run - 1;
  }
  out.append(value.substr(run));
}

std::string LarkMdLiteral(std::string_view value) {
  // Most values are short and plain: taken whole, without a look at each byte.
  if (value.size() <= kMaxValueChars && IsPlain(value)) {
    return std::string(value);
  }
  const std::string_view kept = FirstCodePoints(value, kMaxValueChars);
  const bool cut = kept.size() < value.size();
  std::string out;
  out.reserve(kept.size() + 16);
  AppendLarkMdLine(out, cut ? FirstCodePoints(kept, kMaxValueChars - 1) : kept);
  if (cut) out += kEllipsis;
  return out;
}
