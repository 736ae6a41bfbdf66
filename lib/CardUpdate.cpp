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

std::string UpdateLine(const Sightings& sightings, std::int64_t nowSeconds) {
  return "Updated " + timetext::FormatLocalTime(nowSeconds) + ": seen " +
         numtext::FormatPlain(sightings.count) + " times, first " + sightings.firstSeen +
         ", last " + sightings.lastSeen;
}

void AddUpdateLine(CardMessage& card, const Sightings& sightings, std::int64_t nowSeconds) {
  auto& elements = card.Card.Elements;
  const auto at = elements.empty() ? elements.end() : elements.begin() + 1;
  elements.insert(at, TextElement(UpdateLine(sightings, nowSeconds)));
}
