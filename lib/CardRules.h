// The card's rules, each in one place: how a labelled line reads, the
// severity bands and what each shows, the bot's bound on a card and what
// each part of a card may take of it, and the frame every card shares.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "lib/CardTexts.h"
#include "resources/CardJson.h"

// ---- Labelled lines: "[+] ** Caption**:    value", one a line.

inline constexpr std::string_view kLabelOpen = "[+] ** ";
// What stands between the caption and the value: the closing "**:" and
// four spaces.
inline constexpr std::string_view kLabelClose = "**:    ";
// The Type line's: three spaces, as its card has always shown it.
inline constexpr std::string_view kTypeLabelClose = "**:   ";

// What a labelled line starts with: "[+] ** Caption" and the close.
struct Label {
  std::array<char, 48> text{};
  std::size_t size = 0;
  std::size_t captionSize = 0;
  constexpr operator std::string_view() const { return {text.data(), size}; }
  constexpr std::string_view Caption() const {
    return {text.data() + kLabelOpen.size(), captionSize};
  }
  constexpr std::string_view Close() const {
    return {text.data() + kLabelOpen.size() + captionSize, size - kLabelOpen.size() - captionSize};
  }
};

// The label of a caption known when compiling: the card's own lines are
// written on every delivery, each label appended whole. A caption too long
// for a Label does not compile.
consteval Label MakeLabel(std::string_view caption, std::string_view close = kLabelClose) {
  Label label;
  for (const std::string_view part : {kLabelOpen, caption, close}) {
    for (const char c : part) label.text.at(label.size++) = c;
  }
  label.captionSize = caption.size();
  return label;
}

// Appends the label, then `value` and a newline.
inline void AppendLabelledLine(std::string& text, const Label& label, std::string_view value) {
  text.append(std::string_view(label)).append(value).push_back('\n');
}

// The same in `language`: its caption translated, the label's spacing kept.
inline void AppendLabelledLine(std::string& text, const Label& label, std::string_view value,
                               Locale language) {
  if (language == Locale::EnUs) return AppendLabelledLine(text, label, value);
  text.append(kLabelOpen).append(Translate(label.Caption(), language)).append(label.Close());
  text.append(value).push_back('\n');
}

// The same for a caption known only when running (the details' lines).
inline void AppendLabelledLine(std::string& text, std::string_view caption,
                               std::string_view value) {
  text.append(kLabelOpen).append(caption).append(kLabelClose).append(value).push_back('\n');
}

// The bytes of that line.
inline std::size_t LabelledLineSize(std::string_view caption, std::string_view value) {
  return kLabelOpen.size() + caption.size() + kLabelClose.size() + value.size() + 1;
}

// ---- Severity: three bands, each with its level's name and colour.

struct SeverityBand {
  double from = 0;  // the least severity in the band
  std::string_view level;
  std::string_view colour;  // the header's template
};

// Highest first. The last band takes every severity below the others, and
// a severity that is no number (NaN), which reaches none of them.
inline constexpr std::array<SeverityBand, 3> kSeverityBands = {{
    {.from = 7, .level = "High", .colour = "red"},
    {.from = 4, .level = "Medium", .colour = "yellow"},
    {.from = -std::numeric_limits<double>::infinity(), .level = "Low", .colour = "blue"},
}};

// The band `severity` falls in.
const SeverityBand& SeverityBandOf(double severity);

// The level's name and the severity in plain decimal: "High 8", "Medium 5.5";
// the level's name in `language`.
std::string SeverityText(double severity, Locale language = Locale::EnUs);

// ---- The size budget: every card held to the bot's bound.

// The most bytes of a request body that the bot takes: its 20 KB, read as
// 20,000 bytes, the smaller of the two readings, since Feishu does not say
// which it means and a card past its bound is refused at every attempt.
inline constexpr std::size_t kMaxPostedBytes = 20'000;

// What a signature adds to the card's JSON text as posted: the members
// "timestamp" (Unix seconds, ten digits until 2286) and "sign" (the Base64
// of an HMAC-SHA256, 44 characters) before the card's own.
inline constexpr std::size_t kSignatureBytes =
    std::string_view(R"("timestamp":"","sign":"",)").size() + 10 + 44;

// What a finding's card keeps for its header, its own element and the
// mention, beside its details: the own element's values are each bounded
// (kMaxValueChars) but for the description, which is cut to fit.
inline constexpr std::size_t kOwnPartsRoom = 11'808;

// How much the details (text and button, as posted) may add to a card.
inline constexpr std::size_t kMaxDetailsBytes = kMaxPostedBytes - kOwnPartsRoom;
static_assert(kMaxDetailsBytes == std::size_t{8} * 1024);

// A card in several languages carries its parts once in each: the details
// of each language share the details' room, and the descriptions, cut
// alike, what the rest leaves of the bound.
constexpr std::size_t DetailsRoomPerLanguage(std::size_t languages) {
  return kMaxDetailsBytes / (languages == 0 ? 1 : languages);
}
static_assert(DetailsRoomPerLanguage(1) == kMaxDetailsBytes);

// What a digest card leaves of the bot's bound, beside the room it keeps
// for its signature: no digest comes near the bound, and none is cut.
inline constexpr std::size_t kDigestMargin = 1'568;

// The most a digest card may take as posted (its signature included).
inline constexpr std::size_t kMaxDigestBytes = kMaxPostedBytes - kDigestMargin;
static_assert(kMaxDigestBytes == std::size_t{18} * 1024);

// The room a digest in several languages keeps for each language's title in
// its header's "i18n", and for the title's content: a title of 30 CJK
// characters, its key and its quotes.
inline constexpr std::size_t kDigestTitleRoomPerLanguage = 96;

// The room a digest keeps for the signature beyond what it measures: the
// digests have always kept 96 bytes, and their parts split where they did.
inline constexpr std::size_t kDigestSignatureSlack = 17;
inline constexpr std::size_t kDigestSignatureRoom = kSignatureBytes + kDigestSignatureSlack;
static_assert(kDigestSignatureRoom == 96);

// The bytes an element adds to the card's "elements": itself and a comma.
std::size_t PostedSize(const Element& element);

// ---- The card's frame and its elements.

// Sets what every card has, a finding's and a digest: an interactive
// message, wide-screen, a markdown title.
void SetCardFrame(CardMessage& data);

// A text element: a div of lark_md.
inline constexpr std::string_view kTextElementTag = "div";
inline constexpr std::string_view kTextFormat = "lark_md";

// A text element holding `content`.
Element TextElement(std::string content);

// ---- Resource types.

// Whether a finding of this resource type has the instance form of the
// card's text and is known by its instance's ID.
inline bool IsInstance(std::string_view resourceType) {
  return resourceType == "Instance";
}
