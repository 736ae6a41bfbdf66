#include "lib/Card.h"

#include "lib/CardRules.h"
#include "lib/Element.h"

std::string_view HeaderColour(double serverity) {
  return SeverityBandOf(serverity).colour;
}

void ProcCard(Event event, CardMessage& data, double serverity) {
  SetCardFrame(data);
  data.Card.Header.Title.Content = event.Detail.Type;
  data.Card.Header.Template = std::string(HeaderColour(serverity));

  Element element;
  ProcElement(std::move(event), element);
  data.Card.Elements.push_back(std::move(element));
}
