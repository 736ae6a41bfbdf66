#include "lib/Card.h"

#include "lib/Element.h"

std::string_view HeaderColour(double serverity) {
  if (serverity >= 7) return "red";
  if (serverity >= 4) return "yellow";
  return "blue";
}

void ProcCard(Event event, CardMessage& data, double serverity) {
  data.MsgType = "interactive";
  data.Card.Config.WideScreenMode = true;
  data.Card.Header.Title.Tag = "markdown";
  data.Card.Header.Title.Content = event.Detail.Type;
  data.Card.Header.Template = std::string(HeaderColour(serverity));

  Element element;
  ProcElement(std::move(event), element);
  data.Card.Elements.push_back(std::move(element));
}
