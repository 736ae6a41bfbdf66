#include "lib/Mention.h"

#include <algorithm>

#include "lib/CardRules.h"
#include "platform/numtext/number_text.h"

namespace {

constexpr std::string_view kEveryone = "all";
// The mention element's text for everyone; no other element of a card is
// exactly this, each holding labelled lines.
constexpr std::string_view kMentionOfEveryone = "<at id=all></at>";
// What Feishu's union IDs start with; a bot's webhook mentions nobody by one.
constexpr std::string_view kUnionIdPrefix = "on_";

bool IsIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsId(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, IsIdCharacter);
}

std::unexpected<platform::Error> Malformed(std::string_view mention, std::string_view why) {
  return platform::Fail("ConfigError",
                        "MENTION: " + numtext::Quote(mention) + " " + std::string(why));
}

}  // namespace

platform::Result<std::vector<std::string>> ParseMention(std::string_view mention) {
  if (mention.empty()) return std::vector<std::string>{};
  if (mention == kEveryone) return std::vector<std::string>{std::string(kEveryone)};
  std::vector<std::string> ids;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = std::min(mention.find(',', begin), mention.size());
    const std::string_view id = mention.substr(begin, comma - begin);
    if (!IsId(id)) {
      return Malformed(mention,
                       "is not all or IDs separated by commas, each of letters, digits, _ and -");
    }
    if (id == kEveryone) {
      return Malformed(mention, "names all among IDs: all stands alone");
    }
    if (id.starts_with(kUnionIdPrefix)) {
      return Malformed(mention, "names the union ID " + std::string(id) +
                                    ": the bot mentions people by open ID (ou_...) or user ID");
    }
    ids.emplace_back(id);
    if (comma == mention.size()) break;
    begin = comma + 1;
  }
  if (ids.size() > kMaxMentionIds) {
    return Malformed(mention, "names " + std::to_string(ids.size()) + " IDs, more than " +
                                  std::to_string(kMaxMentionIds));
  }
  return ids;
}

bool Mentions(const Mention& mention, double highestSeverity) {
  return !mention.ids.empty() && !(highestSeverity < mention.level);
}

std::optional<Element> MentionElement(const Mention& mention, double highestSeverity) {
  if (!Mentions(mention, highestSeverity)) return std::nullopt;
  std::string content;
  for (const std::string& id : mention.ids) {
    if (!content.empty()) content += ' ';
    content += "<at id=" + id + "></at>";
  }
  return TextElement(std::move(content));
}

namespace {

bool EndsWithMentionOfEveryone(const std::vector<Element>& elements) {
  return !elements.empty() && elements.back().Tag == kTextElementTag &&
         elements.back().Text.Content == kMentionOfEveryone;
}

}  // namespace

std::optional<CardMessage> WithoutMentionOfEveryone(const CardMessage& data) {
  // The mention follows every other element of a card, and of a digest, in
  // each of its languages.
  if (!data.Card.I18n.empty()) {
    if (!std::ranges::all_of(data.Card.I18n, [](const LocaleContent& locale) {
          return EndsWithMentionOfEveryone(locale.Elements);
        })) {
      return std::nullopt;
    }
    CardMessage without = data;
    for (LocaleContent& locale : without.Card.I18n) locale.Elements.pop_back();
    return without;
  }
  if (!EndsWithMentionOfEveryone(data.Card.Elements)) return std::nullopt;
  CardMessage without = data;
  without.Card.Elements.pop_back();
  return without;
}
