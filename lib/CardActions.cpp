#include "lib/CardActions.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "lib/CardRules.h"
#include "platform/https/https_client.h"
#include "platform/numtext/number_text.h"

namespace {

constexpr std::array<std::string_view, 4> kActionNames = {"archive", "unarchive", "useful",
                                                          "not_useful"};
constexpr std::array<std::string_view, 4> kCaptions = {"Archive", "Unarchive", "Useful",
                                                       "Not useful"};

// The label from which the values' key is derived: the MAC's key is not
// the app's secret itself, which signs nothing else with it.
constexpr std::string_view kKeyLabel = "GuardDuty card actions, values' MAC, 1";

// A marker's text: a control character and the language's name, a whole
// element's text that none of the card's own elements has.
constexpr char kMarkerLead = '\x01';

// Each field after its length, so that no two sets of fields read alike.
std::string MacMessage(const ActionTarget& target, ActionKind kind) {
  std::string message;
  for (const std::string_view field :
       {std::string_view(target.account), std::string_view(target.region),
        std::string_view(target.detector), std::string_view(target.finding), ActionName(kind)}) {
    message += std::to_string(field.size()) + ":" + std::string(field);
  }
  return message;
}

Element Marker(Locale locale) {
  std::string text(1, kMarkerLead);
  text.append(LocaleName(locale));
  return TextElement(std::move(text));
}

CardLanguage LanguageOf(Locale locale, const std::vector<CardLanguage>& languages) {
  for (const CardLanguage& language : languages) {
    if (language.locale == locale) return language;
  }
  return {.locale = locale, .zone = nullptr};
}

// "Archived by <at id=ou_…></at> at <time>": the chat shows the operator's
// name in place of the mention, which notifies nobody on an updated card.
std::string ByLine(std::string_view text, std::string_view openId, std::int64_t at,
                   const CardLanguage& language) {
  return FillText(Translate(text, language.locale),
                  {"<at id=" + std::string(openId) + "></at>", CardTime(at, language)});
}

std::string StateLine(const ActionsView& view, const CardLanguage& language) {
  std::vector<std::string> lines;
  const FindingState& state = view.state;
  if (!state.archivedBy.empty() && IsOpenId(state.archivedBy)) {
    lines.push_back(ByLine("Archived by {1} at {2}", state.archivedBy, state.archivedAt, language));
  }
  if (!state.feedback.empty() && IsOpenId(state.feedbackBy)) {
    lines.push_back(ByLine(state.feedback == "USEFUL" ? "Marked useful by {1} at {2}"
                                                      : "Marked not useful by {1} at {2}",
                           state.feedbackBy, state.feedbackAt, language));
  }
  if (view.failed) {
    lines.push_back(FillText(Translate("{1} failed: {2}", language.locale),
                             {ActionCaption(*view.failed, language.locale), view.failure}));
  }
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

platform::Result<Button> ActionButton(const ActionsView& view, ActionKind kind, Locale locale) {
  auto mac = ActionMac(view.appSecret, view.target, kind);
  if (!mac) return std::unexpected(mac.error());
  const ActionTarget& target = view.target;
  const bool chosen = (kind == ActionKind::Useful && view.state.feedback == "USEFUL") ||
                      (kind == ActionKind::NotUseful && view.state.feedback == "NOT_USEFUL");
  return Button{.Tag = "button",
                .Text = {.Tag = "plain_text", .Content = std::string(ActionCaption(kind, locale))},
                .Type = chosen ? "primary" : "default",
                .URL = {},
                .Value = {{"account", target.account},
                          {"region", target.region},
                          {"detector", target.detector},
                          {"finding", target.finding},
                          {"action", std::string(ActionName(kind))},
                          {"mac", std::move(*mac)}}};
}

// What stands in the marker of `locale`.
platform::Result<std::vector<Element>> Replacement(const ActionsView& view, Locale locale) {
  const CardLanguage language = LanguageOf(locale, view.languages);
  std::vector<Element> elements;
  if (std::string line = StateLine(view, language); !line.empty()) {
    elements.push_back(TextElement(std::move(line)));
  }
  Element buttons{.Tag = "action", .Text = {}, .Actions = {}};
  const ActionKind archive =
      view.state.archivedBy.empty() ? ActionKind::Archive : ActionKind::Unarchive;
  for (const ActionKind kind : {archive, ActionKind::Useful, ActionKind::NotUseful}) {
    auto button = ActionButton(view, kind, locale);
    if (!button) return std::unexpected(button.error());
    buttons.Actions.push_back(std::move(*button));
  }
  elements.push_back(std::move(buttons));
  return elements;
}

std::optional<Locale> MarkerLocale(const Element& element) {
  const std::string& content = element.Text.Content;
  if (element.Tag != kTextElementTag || !element.Actions.empty() || content.empty() ||
      content.front() != kMarkerLead) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kLocaleNames.size(); ++i) {
    if (content.substr(1) == kLocaleNames[i]) return static_cast<Locale>(i);
  }
  return std::nullopt;
}

platform::Status ReplaceMarkers(std::vector<Element>& elements, const ActionsView& view) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto locale = MarkerLocale(elements[i]);
    if (!locale) continue;
    auto replacement = Replacement(view, *locale);
    if (!replacement) return std::unexpected(replacement.error());
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(i));
    elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(i), replacement->begin(),
                    replacement->end());
    i += replacement->size() - 1;
  }
  return {};
}

}  // namespace

std::string_view ActionCaption(ActionKind kind, Locale locale) {
  return Translate(kCaptions.at(static_cast<std::size_t>(kind)), locale);
}

std::string_view ActionName(ActionKind kind) {
  return kActionNames.at(static_cast<std::size_t>(kind));
}

std::optional<ActionKind> ActionNamed(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<ActionKind>(i);
  }
  return std::nullopt;
}

bool IsOpenId(std::string_view id) {
  return id.size() > 3 && id.size() <= 100 && id.starts_with("ou_") &&
         std::ranges::all_of(id, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

platform::Result<Actors> ParseActors(std::string_view actors) {
  if (actors.empty()) return Actors{};
  if (actors == "chat") return Actors{.openIds = {}, .chat = true};
  Actors parsed;
  for (std::string_view rest = actors;;) {
    const auto comma = rest.find(',');
    const std::string_view id = rest.substr(0, comma);
    if (!IsOpenId(id)) {
      return platform::Fail("ConfigError", "ACTORS: " + numtext::Quote(actors) +
                                               " is not chat or open IDs (ou_…) separated by "
                                               "commas");
    }
    parsed.openIds.emplace_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return parsed;
}

platform::Result<std::string> ActionMac(std::string_view appSecret, const ActionTarget& target,
                                        ActionKind kind) {
  auto key = https::HmacSha256Base64(appSecret, kKeyLabel);
  if (!key) return std::unexpected(key.error());
  return https::HmacSha256Base64(*key, MacMessage(target, kind));
}

std::expected<OfferedAction, ValueFault> CheckOffered(json::Cursor value,
                                                      std::string_view appSecret) {
  if (value.kind() != json::Kind::Object) return std::unexpected(ValueFault::NotOurs);
  OfferedAction offered;
  std::string action;
  std::string mac;
  const std::array<std::pair<std::string_view, std::string*>, 6> fields = {
      {{"account", &offered.target.account},
       {"region", &offered.target.region},
       {"detector", &offered.target.detector},
       {"finding", &offered.target.finding},
       {"action", &action},
       {"mac", &mac}}};
  (void)json::ForEachMember(value, [&](std::string_view key, json::Cursor member) -> json::Status {
    if (member.kind() != json::Kind::Text) return {};
    for (const auto& [name, field] : fields) {
      if (key == name) *field = json::StringOf(member);
    }
    return {};
  });
  const ActionTarget& target = offered.target;
  if (mac.empty() || target.finding.empty() || target.detector.empty() || target.region.empty()) {
    return std::unexpected(ValueFault::NotOurs);
  }
  const auto kind = ActionNamed(action);
  if (!kind) return std::unexpected(ValueFault::UnknownAction);
  offered.kind = *kind;
  auto expected = ActionMac(appSecret, target, *kind);
  if (!expected || !https::EqualInConstantTime(*expected, mac)) {
    return std::unexpected(ValueFault::WrongMac);
  }
  return offered;
}

void AddActionsMarkers(CardMessage& card, const std::vector<CardLanguage>& languages) {
  if (card.Card.I18n.empty()) {
    const Locale locale = languages.empty() ? Locale::EnUs : languages.front().locale;
    card.Card.Elements.push_back(Marker(locale));
    return;
  }
  for (std::size_t i = 0; i < card.Card.I18n.size() && i < languages.size(); ++i) {
    card.Card.I18n[i].Elements.push_back(Marker(languages[i].locale));
  }
}

platform::Result<CardMessage> WithActions(CardMessage card, const ActionsView& view) {
  if (auto replaced = ReplaceMarkers(card.Card.Elements, view); !replaced) {
    return std::unexpected(replaced.error());
  }
  for (LocaleContent& locale : card.Card.I18n) {
    if (auto replaced = ReplaceMarkers(locale.Elements, view); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  return card;
}

CardMessage WithoutActions(CardMessage card) {
  const auto marker = [](const Element& element) { return MarkerLocale(element).has_value(); };
  std::erase_if(card.Card.Elements, marker);
  for (LocaleContent& locale : card.Card.I18n) std::erase_if(locale.Elements, marker);
  return card;
}

platform::Result<std::string> WithActions(std::string_view cardJson, const ActionsView& view) {
  std::string card(cardJson);
  for (std::size_t i = 0; i < kLocaleNames.size(); ++i) {
    const auto locale = static_cast<Locale>(i);
    const std::string marker = EncodeJson(Marker(locale));
    const auto at = card.find(marker);
    if (at == std::string::npos) continue;
    auto replacement = Replacement(view, locale);
    if (!replacement) return std::unexpected(replacement.error());
    std::string text;
    for (const Element& element : *replacement) {
      if (!text.empty()) text.push_back(',');
      text.append(EncodeJson(element));
    }
    card.replace(at, marker.size(), text);
  }
  return card;
}
