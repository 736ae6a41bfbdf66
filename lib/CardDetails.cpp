#include "lib/CardDetails.h"

#include <optional>
#include <vector>

#include "lib/CardRules.h"
#include "lib/FindingDetails.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/numtext/number_text.h"
#include "platform/partitions/partitions.h"
#include "platform/urltext/url_text.h"

namespace {

constexpr std::string_view kButtonCaption = "Open the finding in the console";

Element ButtonElement(std::string url, Locale language) {
  Button button{
      .Tag = "button",
      .Text = {.Tag = "plain_text", .Content = std::string(Translate(kButtonCaption, language))},
      .Type = "primary",
      .URL = std::move(url)};
  return {.Tag = "action", .Text = {}, .Actions = {std::move(button)}};
}

// The lines, in order, for which `room` bytes of JSON text suffice.
std::string FittingLines(const std::vector<std::string>& lines, std::size_t room) {
  std::string content;
  std::string quoted;
  for (const std::string& line : lines) {
    quoted.clear();
    json::AppendQuoted(quoted, line);
    const std::size_t size = quoted.size() - 2;
    if (size > room) break;
    room -= size;
    content += line;
  }
  return content;
}

}  // namespace

platform::Result<bool> ParseCardDetails(std::string_view cardDetails) {
  if (cardDetails == "on") return true;
  if (cardDetails.empty() || cardDetails == "off") return false;
  return platform::Fail("ConfigError",
                        "CARD_DETAILS: " + numtext::Quote(cardDetails) + " is not on or off");
}

std::string FindingLink(std::string_view region, std::string_view findingId) {
  const std::string_view host = partitions::Of(region).consoleHost;
  if (host.empty() || region.empty() || findingId.empty()) return {};
  return "https://" + std::string(host) +
         "/guardduty/home?region=" + urltext::PercentEncode(region) + "#/findings?search=id%3D" +
         urltext::PercentEncode(findingId);
}

void AppendCardDetails(std::string_view message, CardMessage& data) {
  auto document = json::Parse(message);
  if (document) AppendCardDetails(json::Cursor{&*document, 0}, data);
}

void AppendCardDetails(json::Cursor event, CardMessage& data, const CardLanguage& language,
                       std::size_t room) {
  // The button goes first into the room: it is what a responder acts on.
  std::optional<Element> button;
  if (std::string link = FindingLink(FindingRegion(event), FindingId(event)); !link.empty()) {
    button = ButtonElement(std::move(link), language.locale);
    const std::size_t size = PostedSize(*button);
    if (size <= room) {
      room -= size;
    } else {
      button.reset();
    }
  }
  Element text = TextElement({});
  // The element without its lines is the same on every card.
  static const std::size_t kEmptyTextSize = PostedSize(text);
  if (kEmptyTextSize <= room)
    text.Text.Content = FittingLines(DetailLines(event, language), room - kEmptyTextSize);
  data.Card.Elements.reserve(data.Card.Elements.size() + 2);
  if (!text.Text.Content.empty()) data.Card.Elements.push_back(std::move(text));
  if (button) data.Card.Elements.push_back(std::move(*button));
}
