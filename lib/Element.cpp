#include "lib/Element.h"

#include "alert/EC2Alert.h"
#include "alert/GeneralAlert.h"
#include "lib/CardRules.h"
#include "platform/log/log.h"

void ProcElement(Event event, Element& element) {
  ProcElement(std::move(event), element, CardLanguage{}, true);
}

void ProcElement(Event event, Element& element, const CardLanguage& language, bool printLines) {
  element.Tag = kTextElementTag;
  element.Text.Tag = kTextFormat;

  const std::string* resourceType = FindResourceType(event);
  if (resourceType == nullptr) {
    if (printLines) logging::Print({"Missing or invalid resourceType"});
    return;
  }
  if (printLines) logging::Print({"ResourceType: ", *resourceType});

  if (IsInstance(*resourceType)) {
    if (auto written = ProcEC2(std::move(event), element, language); !written && printLines) {
      logging::Print({"Failed to process EC2 alert: ", written.error().message});
    }
    return;
  }
  // The general form only fails without a resource type, checked above.
  (void)ProcGerneral(std::move(event), element, language);
}
