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
void AppendLeadingLines(std::string& text, const Event& event, std::string_view resourceType,
                        const CardLanguage& language) {
  static constexpr Label kType = MakeLabel("Type", kTypeLabelClose);
  static constexpr Label kSeverity = MakeLabel("Severity");
  static constexpr Label kAlertTime = MakeLabel("Alert Time");
  static constexpr Label kAccount = MakeLabel("Account");
  static constexpr Label kRegion = MakeLabel("Region");
  static constexpr Label kResourceType = MakeLabel("Resource Type");
  const Locale locale = language.locale;
  AppendLabelledLine(text, kType, event.DetailType, locale);
  AppendLabelledLine(text, kSeverity, SeverityText(event.Detail.Severity, locale), locale);
  AppendLabelledLine(text, kAlertTime, CardTime(event.Time, language), locale);
  AppendLabelledLine(text, kAccount, FindingAccount(event), locale);
  AppendLabelledLine(text, kRegion, event.Region, locale);
  AppendLabelledLine(text, kResourceType, resourceType, locale);
}

// The description may quote what whoever acts on the resource chose (a
// binary's path, an object key, a user name): it shows as text, never as a
// mention, link or tag, and on one line, never as a line that reads as
// the card's own. The other values are AWS's own.
std::string DescriptionLabel(Locale language) {
  std::string label;
  AppendLabelledLine(label, kDescriptionLabel, "", language);
  label.pop_back();
  return label;
}

void AppendDescriptionLine(std::string& text, const Event& event, const CardLanguage& language) {
  if (language.locale == Locale::EnUs) {
    text.append(std::string_view(kDescriptionLabel));
  } else {
    text.append(DescriptionLabel(language.locale));
  }
  AppendLarkMdLine(text, event.Detail.Description);
  text.push_back('\n');
}

platform::Status ProcGerneral(Event event, Element& element) {
  return ProcGerneral(std::move(event), element, CardLanguage{});
}

platform::Status ProcGerneral(Event event, Element& element, const CardLanguage& language) {
  auto resourceType = RequireResourceType(event);
  if (!resourceType) return std::unexpected(resourceType.error());

  std::string text;
  text.reserve(256 + event.Detail.Description.size());
  AppendLeadingLines(text, event, *resourceType, language);
  AppendDescriptionLine(text, event, language);
  element.Text.Content = std::move(text);
  return {};
}
