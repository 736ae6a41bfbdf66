#include "lib/Element.h"

#include "alert/EC2Alert.h"
#include "alert/GeneralAlert.h"
#include "lib/CardRules.h"
#include "platform/log/log.h"

void ProcElement(Event event, Element& element) {
  element.Tag = kTextElementTag;
  element.Text.Tag = kTextFormat;

  const std::string* resourceType = FindResourceType(event);
  if (resourceType == nullptr) {
    logging::Print({"Missing or invalid resourceType"});
    return;
  }
  logging::Print({"ResourceType: ", *resourceType});

  if (IsInstance(*resourceType)) {
    if (auto written = ProcEC2(std::move(event), element); !written) {
      logging::Print({"Failed to process EC2 alert: ", written.error().message});
    }
    return;
  }
  // The general form only fails without a resource type, checked above.
  (void)ProcGerneral(std::move(event), element);
}
