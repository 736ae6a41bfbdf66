#include "lib/CardRules.h"

#include "platform/numtext/number_text.h"

namespace {

constexpr std::string_view kLabelOpen = "[+] ** ";
constexpr std::string_view kInstanceResourceType = "Instance";

}  // namespace

std::string Label(std::string_view caption, std::string_view close) {
  std::string label;
  AppendLabel(label, caption, close);
  return label;
}

void AppendLabel(std::string& text, std::string_view caption, std::string_view close) {
  text.append(kLabelOpen).append(caption).append(close);
}

void AppendLabelledLine(std::string& text, std::string_view caption, std::string_view value,
                        std::string_view close) {
  AppendLabel(text, caption, close);
  text.append(value).push_back('\n');
}

std::string LabelledLine(std::string_view caption, std::string_view value) {
  std::string line;
  line.reserve(kLabelOpen.size() + caption.size() + kLabelClose.size() + value.size() + 1);
  AppendLabelledLine(line, caption, value);
  return line;
}

const SeverityBand& SeverityBandOf(double severity) {
  for (const SeverityBand& band : kSeverityBands) {
    if (severity >= band.from) return band;
  }
  return kSeverityBands.back();
}

std::string SeverityText(double severity) {
  std::string text(SeverityBandOf(severity).level);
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

bool IsInstance(std::string_view resourceType) {
  return resourceType == kInstanceResourceType;
}
