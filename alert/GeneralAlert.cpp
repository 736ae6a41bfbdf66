#include "alert/GeneralAlert.h"

#include "alert/AlertLevel.h"
#include "lib/LarkMdText.h"
#include "platform/numtext/number_text.h"

namespace {

// Level name and the severity in plain decimal: "High 8", "Medium 5.5".
std::string SeverityText(double severity) {
  std::string text(Level(severity));
  text.push_back(' ');
  text.append(numtext::FormatPlain(severity));
  return text;
}

}  // namespace

platform::Result<std::string> RequireResourceType(const Event& event) {
  const std::string* resourceType = FindResourceType(event);
  if (resourceType == nullptr)
    return platform::Fail("AlertError", "missing or invalid resourceType");
  return *resourceType;
}

void AppendLine(std::string& text, std::string_view label, std::string_view value) {
  text.append(label);
  text.append(value);
  text.push_back('\n');
}

void AppendLeadingLines(std::string& text, const Event& event, std::string_view resourceType) {
  AppendLine(text, "[+] ** Type**:   ", event.DetailType);
  AppendLine(text, "[+] ** Severity**:    ", SeverityText(event.Detail.Severity));
  AppendLine(text, "[+] ** Alert Time**:    ", event.Time);
  AppendLine(text, "[+] ** Account**:    ", FindingAccount(event));
  AppendLine(text, "[+] ** Region**:    ", event.Region);
  AppendLine(text, "[+] ** Resource Type**:    ", resourceType);
}

// The description may quote what whoever acts on the resource chose (a
// binary's path, an object key, a user name): it shows as text, never as a
// mention, link or tag, and on one line, never as a line that reads as
// the card's own. The other values are AWS's own.
void AppendDescriptionLine(std::string& text, const Event& event) {
  text.append(kDescriptionLabel);
  AppendLarkMdLine(text, event.Detail.Description);
  text.push_back('\n');
}

platform::Status ProcGerneral(Event event, Element& element) {
  auto resourceType = RequireResourceType(event);
  if (!resourceType) return std::unexpected(resourceType.error());

  std::string text;
  text.reserve(256 + event.Detail.Description.size());
  AppendLeadingLines(text, event, *resourceType);
  AppendDescriptionLine(text, event);
  element.Text.Content = std::move(text);
  return {};
}
