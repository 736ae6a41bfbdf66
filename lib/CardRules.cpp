#include "lib/CardRules.h"

#include "platform/numtext/number_text.h"

const SeverityBand& SeverityBandOf(double severity) {
  for (const SeverityBand& band : kSeverityBands) {
    if (severity >= band.from) return band;
  }
  return kSeverityBands.back();
}

std::string SeverityText(double severity, Locale language) {
  std::string text(Translate(SeverityBandOf(severity).level, language));
  text.push_back(' ');
  text.append(numtext::FormatPlain(severity));
  return text;
}

std::size_t PostedSize(const Element& element) {
  return EncodeJson(element).size() + 1;
}

void SetCardFrame(CardMessage& data) {
  data.MsgType = "interactive";
  data.Card.Config.WideScreenMode = true;
  data.Card.Header.Title.Tag = "markdown";
}

Element TextElement(std::string content) {
  return {.Tag = std::string(kTextElementTag),
          .Text = {.Tag = std::string(kTextFormat), .Content = std::move(content)},
          .Actions = {}};
}
