#include "lib/LarkMdText.h"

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

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<':
        out += "&#60;";
        break;
      case '>':
        out += "&#62;";
        break;
      case '[':
        out += "&#91;";
        break;
      case ']':
        out += "&#93;";
        break;
      case '&':
        out += "&#38;";
        break;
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

std::string LarkMdLiteral(std::string_view value) {
  const std::string_view kept = FirstCodePoints(value, kMaxValueChars);
  const bool cut = kept.size() < value.size();
  std::string out;
  out.reserve(kept.size() + 16);
  AppendEscaped(out, cut ? FirstCodePoints(kept, kMaxValueChars - 1) : kept);
  if (cut) out += kEllipsis;
  return out;
}
