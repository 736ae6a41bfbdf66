#include "alert/EC2Alert.h"

#include <cstdint>
#include <limits>

#include "alert/GeneralAlert.h"
#include "lib/CardRules.h"
#include "platform/timetext/timetext.h"
#include "resources/EC2Json.h"

namespace {

// Milliseconds with the fraction dropped; a value whose integer part does not
// fit in 64 bits becomes the smallest 64-bit integer.
int64_t TruncateMillis(double millis) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(millis >= -kLimit && millis < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(millis);
}

// The instance details as a record: the members apply in ascending key
// order, as if the object were written out as JSON text and read back, so of
// keys differing only in case the one that sorts last wins.
platform::Result<InstanceDetails> DecodeInstanceDetails(const json::Object& object) {
  InstanceDetails details;
  if (auto decoded = Decode(object, details); !decoded) return std::unexpected(decoded.error());
  return details;
}

}  // namespace

std::string LaunchTimeText(const json::Value& launchTime) {
  return LaunchTimeText(launchTime, CardLanguage{});
}

std::string LaunchTimeText(const json::Value& launchTime, const CardLanguage& language) {
  if (const std::string* text = launchTime.text()) return CardTime(*text, language);
  if (const double* millis = launchTime.number()) {
    int64_t seconds = TruncateMillis(*millis) / 1000;  // truncates toward zero
    return CardTime(seconds, language);
  }
  return "";
}

platform::Status ProcEC2(Event event, Element& element) {
  return ProcEC2(std::move(event), element, CardLanguage{});
}

platform::Status ProcEC2(Event event, Element& element, const CardLanguage& language) {
  auto resourceType = RequireResourceType(event);
  if (!resourceType) return std::unexpected(resourceType.error());

  const json::Value* member = json::Find(event.Detail.Resource, "instanceDetails");
  const json::Object* object = member ? member->object() : nullptr;
  if (object == nullptr || *object == nullptr) {
    return platform::Fail("AlertError", "missing or invalid instanceDetails");
  }
  auto details = DecodeInstanceDetails(*object);
  if (!details) return std::unexpected(details.error());

  std::string text;
  text.reserve(384 + event.Detail.Description.size());
  AppendLeadingLines(text, event, *resourceType, language);
  static constexpr Label kInstanceId = MakeLabel("Instance ID");
  static constexpr Label kLaunchTime = MakeLabel("Launch Time");
  static constexpr Label kActionType = MakeLabel("Action Type");
  const Locale locale = language.locale;
  AppendLabelledLine(text, kInstanceId, details->InstanceID, locale);
  AppendLabelledLine(text, kLaunchTime, LaunchTimeText(details->LaunchTime, language), locale);
  AppendLabelledLine(text, kActionType, event.Detail.Service.Action.ActionType, locale);
  AppendDescriptionLine(text, event, language);
  element.Text.Content = std::move(text);
  return {};
}
