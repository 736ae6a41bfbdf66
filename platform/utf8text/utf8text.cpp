#include "platform/utf8text/utf8text.h"

#include <algorithm>

namespace utf8text {
namespace {

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The lead byte of the C1 controls' two-byte forms, and the highest second byte.
constexpr unsigned char kC1Lead = 0xc2;
constexpr unsigned char kC1Last = 0x9f;

}  // namespace

std::string_view CutBeforeCharacter(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && IsContinuation(text[end])) --end;
  return text.substr(0, end);
}

bool IsControl(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

void SpaceControls(std::string& text) {
  std::ranges::replace_if(text, IsControl, ' ');
}

std::string SpaceAllControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsControl(text[i])) {
      out += ' ';
    } else if (static_cast<unsigned char>(text[i]) == kC1Lead && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= kC1Last) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace utf8text
