#include "lib/CardDetails.h"

#include <vector>

#include "lib/FindingDetails.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/numtext/number_text.h"
#include "platform/partitions/partitions.h"
#include "platform/urltext/url_text.h"

namespace {

constexpr std::string_view kButtonCaption = "Open the finding in the console";

std::string_view TextAt(const json::Value* value, std::string_view key) {
  const json::Object* object = value != nullptr ? value->object() : nullptr;
  const json::Value* member = object != nullptr ? json::Find(*object, key) : nullptr;
  const std::string* text = member != nullptr ? member->text() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// The finding's region, else the event's: both name the region it was found in.
std::string_view FindingRegion(const json::Value& event, const json::Value* detail) {
  std::string_view region = TextAt(detail, "region");
  return region.empty() ? TextAt(&event, "region") : region;
}

Element ButtonElement(std::string url) {
  Button button{.Tag = "button",
                .Text = {.Tag = "plain_text", .Content = std::string(kButtonCaption)},
                .Type = "primary",
                .URL = std::move(url)};
  return {.Tag = "action", .Text = {}, .Actions = {std::move(button)}};
}

// The bytes an element adds to the card's "elements": itself and a comma.
std::size_t PostedSize(const Element& element) {
  return EncodeJson(element).size() + 1;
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

void AppendCardDetails(const json::Value& event, CardMessage& data) {
  const json::Object* eventObject = event.object();
  const json::Value* detail = eventObject != nullptr ? json::Find(*eventObject, "detail") : nullptr;
  std::size_t room = kMaxDetailsBytes;

  // The button goes first into the room: it is what a responder acts on.
  std::vector<Element> added;
  std::string link = FindingLink(FindingRegion(event, detail), TextAt(detail, "id"));
  if (!link.empty()) {
    Element button = ButtonElement(std::move(link));
    if (PostedSize(button) <= room) {
      room -= PostedSize(button);
      added.push_back(std::move(button));
    }
  }
  Element text{.Tag = "div", .Text = {.Tag = "lark_md", .Content = {}}, .Actions = {}};
  if (PostedSize(text) <= room) {
    text.Text.Content = FittingLines(DetailLines(event), room - PostedSize(text));
  }
  if (!text.Text.Content.empty()) added.insert(added.begin(), std::move(text));
  for (Element& element : added) data.Card.Elements.push_back(std::move(element));
}

void AppendCardDetails(std::string_view message, CardMessage& data) {
  auto document = json::Parse(message);
  if (!document) return;
  auto event = json::ValueOf(json::Cursor{&*document, 0});
  if (event) AppendCardDetails(*event, data);
}
