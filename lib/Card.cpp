#include "lib/Card.h"

#include "lib/CardRules.h"
#include "lib/Element.h"

std::string_view HeaderColour(double serverity) {
  return SeverityBandOf(serverity).colour;
}

void ProcCard(Event event, CardMessage& data, double serverity) {
  ProcCard(std::move(event), data, serverity, CardLanguage{}, true);
}

void ProcCard(Event event, CardMessage& data, double serverity, const CardLanguage& language,
              bool printLines) {
  SetCardFrame(data);
  data.Card.Header.Title.Content = event.Detail.Type;
  data.Card.Header.Template = std::string(HeaderColour(serverity));

  Element element;
  ProcElement(std::move(event), element, language, printLines);
  data.Card.Elements.push_back(std::move(element));
}

CardMessage MergeLanguages(std::vector<CardMessage> cards,
                           const std::vector<CardLanguage>& languages) {
  if (cards.size() == 1) return std::move(cards.front());
  CardMessage merged;
  merged.MsgType = cards.front().MsgType;
  merged.Card.Config = cards.front().Card.Config;
  merged.Card.Header = cards.front().Card.Header;
  for (std::size_t i = 0; i < cards.size() && i < languages.size(); ++i) {
    merged.Card.I18n.push_back({.Locale = std::string(LocaleName(languages[i].locale)),
                                .Title = std::move(cards[i].Card.Header.Title.Content),
                                .Elements = std::move(cards[i].Card.Elements)});
  }
  return merged;
}
