#include "lib/Mention.h"

#include <algorithm>

#include "platform/numtext/number_text.h"

namespace {

constexpr std::string_view kEveryone = "all";
// The mention element's text for everyone; no other element of a card is
// exactly this, each holding labelled lines.
constexpr std::string_view kMentionOfEveryone = "<at id=all></at>";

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
  return Element{
      .Tag = "div", .Text = {.Tag = "lark_md", .Content = std::move(content)}, .Actions = {}};
}

std::string_view RefusalNote(const CardMessage& data) {
  const bool mentionsEveryone = std::ranges::any_of(data.Card.Elements, [](const Element& element) {
    return element.Tag == "div" && element.Text.Content == kMentionOfEveryone;
  });
  if (!mentionsEveryone) return {};
  return " (the card mentions everyone, which a group that forbids it refuses: the mention may be "
         "the cause)";
}
