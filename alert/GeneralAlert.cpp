#include "alert/GeneralAlert.h"

#include "lib/CardRules.h"
#include "lib/LarkMdText.h"

platform::Result<std::string> RequireResourceType(const Event& event) {
  const std::string* resourceType = FindResourceType(event);
  if (resourceType == nullptr)
    return platform::Fail("AlertError", "missing or invalid resourceType");
  return *resourceType;
}

// The Region line shows the event's region (its top-level "region"), as it
// always has. The digests and the console link read FindingRegion instead:
// the finding's own region, else the event's. The two differ where the
// finding's region is not the event's, or the event has none of its own.
void AppendLeadingLines(std::string& text, const Event& event, std::string_view resourceType) {
  static constexpr Label kType = MakeLabel("Type", kTypeLabelClose);
  static constexpr Label kSeverity = MakeLabel("Severity");
  static constexpr Label kAlertTime = MakeLabel("Alert Time");
  static constexpr Label kAccount = MakeLabel("Account");
  static constexpr Label kRegion = MakeLabel("Region");
  static constexpr Label kResourceType = MakeLabel("Resource Type");
  AppendLabelledLine(text, kType, event.DetailType);
  AppendLabelledLine(text, kSeverity, SeverityText(event.Detail.Severity));
  AppendLabelledLine(text, kAlertTime, event.Time);
  AppendLabelledLine(text, kAccount, FindingAccount(event));
  AppendLabelledLine(text, kRegion, event.Region);
  AppendLabelledLine(text, kResourceType, resourceType);
}

// The description may quote what whoever acts on the resource chose (a
// binary's path, an object key, a user name): it shows as text, never as a
// mention, link or tag, and on one line, never as a line that reads as
// the card's own. The other values are AWS's own.
void AppendDescriptionLine(std::string& text, const Event& event) {
  text.append(std::string_view(kDescriptionLabel));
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
