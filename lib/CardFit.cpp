#include "lib/CardFit.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "alert/GeneralAlert.h"
#include "lib/CardRules.h"
#include "platform/json/writer.h"

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The entities a description shows its markup characters as: each one
// character shown, never cut inside.
constexpr std::array<std::string_view, 4> kEntities = {"&#60;", "&#62;", "&#91;", "&#93;"};

// The bytes of the character (or entity) that starts at `i`.
std::size_t UnitLength(std::string_view text, std::size_t i) {
  for (const std::string_view entity : kEntities) {
    if (text.substr(i).starts_with(entity)) return entity.size();
  }
  std::size_t end = i + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - i;
}

// The bytes `text` takes inside a JSON string.
std::size_t QuotedSize(std::string_view text, std::string& scratch) {
  scratch.clear();
  json::AppendQuoted(scratch, text);
  return scratch.size() - 2;
}

// The longest start of `shown`, in whole characters, that takes at most
// `room` bytes inside a JSON string.
std::string_view FittingStart(std::string_view shown, std::size_t room) {
  std::string scratch;
  std::size_t end = 0;
  while (end < shown.size()) {
    const std::size_t length = UnitLength(shown, end);
    const std::size_t size = QuotedSize(shown.substr(end, length), scratch);
    if (size > room) break;
    room -= size;
    end += length;
  }
  return shown.substr(0, end);
}

// Cuts the description that ends `element` (a card's own element), under
// `descriptionLabel`, by at least `excess` bytes of JSON text; false where
// it cannot be made any shorter (no description line, nothing left to cut).
bool CutDescription(Element& element, std::string_view descriptionLabel, std::size_t excess) {
  std::string& content = element.Text.Content;
  // The line ends the element, and its label stands in no value after it.
  const std::size_t label = content.rfind(descriptionLabel);
  if (label == std::string::npos || !content.ends_with('\n')) return false;
  const std::size_t begin = label + descriptionLabel.size();
  const std::string_view shown =
      std::string_view(content).substr(begin, content.size() - 1 - begin);

  std::string scratch;
  const std::size_t size = QuotedSize(shown, scratch);
  const std::size_t need = excess + kEllipsis.size();
  std::string cut(FittingStart(shown, size > need ? size - need : 0));
  cut += kEllipsis;
  if (QuotedSize(cut, scratch) >= size) return false;
  content.replace(begin, shown.size(), cut);
  return true;
}

Locale LocaleNamed(std::string_view name) {
  const auto known = std::ranges::find(kLocaleNames, name);
  return known == kLocaleNames.end() ? Locale::EnUs
                                     : static_cast<Locale>(known - kLocaleNames.begin());
}

// Cuts the description of the card's own element so that the card's JSON
// text is at least `excess` bytes shorter: of a card in several languages,
// each language's alike, by an equal share of `excess`, so that every
// reader sees the same start of it. False where it cannot be made any
// shorter (no element, no description line, nothing left to cut).
bool CutDescription(CardMessage& data, std::size_t excess) {
  if (data.Card.I18n.empty()) {
    if (data.Card.Elements.empty()) return false;
    return CutDescription(data.Card.Elements.front(), std::string_view(kDescriptionLabel), excess);
  }
  const std::size_t languages = data.Card.I18n.size();
  const std::size_t share = (excess + languages - 1) / languages;
  bool cut = false;
  for (LocaleContent& locale : data.Card.I18n) {
    if (locale.Elements.empty()) continue;
    cut = CutDescription(locale.Elements.front(), DescriptionLabel(LocaleNamed(locale.Locale)),
                         share) ||
          cut;
  }
  return cut;
}

// The text Encode gives of `data`, or of a copy whose description is cut
// until Measure of that text is at most `limit`.
template <typename Encode, typename Measure>
std::string EncodeCutToFit(const CardMessage& data, std::size_t limit, Encode encode,
                           Measure measure) {
  std::string text = encode(data);
  if (measure(text) <= limit) return text;
  CardMessage cut = data;
  // One cut is measured to fit: a byte cut from the card's text takes at
  // least one from its measure. The loop guards against a miscount.
  while (measure(text) > limit && CutDescription(cut, measure(text) - limit)) text = encode(cut);
  return text;
}

}  // namespace

std::string EncodeWithinLimit(const CardMessage& data, std::size_t limit) {
  return EncodeCutToFit(
      data, limit, [](const CardMessage& card) { return EncodeJson(card); },
      [](const std::string& text) { return text.size(); });
}

std::string EncodeCardWithinQuotedLimit(const CardMessage& data, std::size_t limit) {
  std::string scratch;
  return EncodeCutToFit(
      data, limit, [](const CardMessage& card) { return EncodeJson(card.Card); },
      [&scratch](const std::string& text) { return QuotedSize(text, scratch) + 2; });
}
