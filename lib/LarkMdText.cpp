#include "lib/LarkMdText.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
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

// Markup characters as entities, line breaks as spaces.
void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (const std::string_view entity = MarkupEntity(c); !entity.empty()) {
      out += entity;
      continue;
    }
    switch (c) {
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out.push_back(' ');
        break;
      case '\n':
        out.push_back(' ');
        break;
      default:
        if (c == kLineSeparator[0] && (text.substr(i).starts_with(kLineSeparator) ||
                                       text.substr(i).starts_with(kParagraphSeparator))) {
          out.push_back(' ');
          i += kLineSeparator.size() - 1;
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

// Whether a byte may need writing otherwise: a markup character, a line
// break, or the first byte of U+2028 and U+2029.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  for (const unsigned char c : std::string_view("<>[]\r\n\xE2")) special[c] = true;
  return special;
}();

bool IsPlain(std::string_view value) {
  return std::ranges::none_of(value,
                              [](char c) { return kSpecial[static_cast<unsigned char>(c)]; });
}

void AppendLarkMdWithoutMarkup(std::string& out, std::string_view value) {
  // The runs between markup characters are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view entity = MarkupEntity(value[i]);
    if (entity.empty()) continue;
    out.append(value.substr(run, i - run));
    out.append(entity);
    run = i + 1;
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
  AppendEscaped(out, cut ? FirstCodePoints(kept, kMaxValueChars - 1) : kept);
  if (cut) out += kEllipsis;
  return out;
}
