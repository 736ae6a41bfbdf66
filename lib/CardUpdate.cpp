#include "lib/CardUpdate.h"

#include <cmath>
#include <optional>
#include <utility>

#include "lib/CardRules.h"
#include "platform/numtext/number_text.h"
#include "platform/timetext/timetext.h"

CardDecision DecideCard(const StoredFinding& stored, const ShownFinding& publication,
                        std::int64_t nowSeconds) {
  if (publication.updatedAtMs <= stored.shown.updatedAtMs) return {CardAction::Nothing, {}};
  if (stored.digest) return {CardAction::NewCard, "a storm's digest showed the finding since"};
  if (nowSeconds - stored.sentAt >= kCardUpdatableFor.count()) {
    return {CardAction::NewCard, "the card is 14 days old"};
  }
  // The bands are highest first.
  if (&SeverityBandOf(publication.severity) < &SeverityBandOf(stored.shown.severity)) {
    return {CardAction::NewCard, "the severity rose into a higher band"};
  }
  if (publication.mentioned && !stored.shown.mentioned) {
    return {CardAction::NewCard, "the severity reached the mention's level"};
  }
  return {CardAction::Update, {}};
}

UpdateBounds BoundsOfUpdate(const ShownFinding& publication, std::int64_t nowSeconds) {
  const double bandFrom = SeverityBandOf(publication.severity).from;
  return {.sentAfter = nowSeconds - kCardUpdatableFor.count(),
          .severityFrom = std::isfinite(bandFrom) ? std::optional(bandFrom) : std::nullopt,
          .mentioned = publication.mentioned};
}

std::string UpdateLine(const Sightings& sightings, std::int64_t nowSeconds,
                       const CardLanguage& language) {
  return FillText(
      Translate("Updated {1}: seen {2} times, first {3}, last {4}", language.locale),
      {CardTime(nowSeconds, language), numtext::FormatPlain(sightings.count),
       CardTime(sightings.firstSeen, language), CardTime(sightings.lastSeen, language)});
}

namespace {

void InsertAfterTheOwnElement(std::vector<Element>& elements, std::string line) {
  const auto at = elements.empty() ? elements.end() : elements.begin() + 1;
  elements.insert(at, TextElement(std::move(line)));
}

}  // namespace

void AddUpdateLine(CardMessage& card, const Sightings& sightings, std::int64_t nowSeconds,
                   const std::vector<CardLanguage>& languages) {
  if (card.Card.I18n.empty()) {
    const CardLanguage language = languages.empty() ? CardLanguage{} : languages.front();
    InsertAfterTheOwnElement(card.Card.Elements, UpdateLine(sightings, nowSeconds, language));
    return;
  }
  for (std::size_t i = 0; i < card.Card.I18n.size() && i < languages.size(); ++i) {
    InsertAfterTheOwnElement(card.Card.I18n[i].Elements,
                             UpdateLine(sightings, nowSeconds, languages[i]));
  }
}
