// What a later publication of a finding does to the card an app bot sent
// for it: updates it in place, posts a new card in its place, or leaves it
// as it is; and the update's own line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/CardTexts.h"
#include "lib/FindingStore.h"
#include "resources/CardJson.h"

enum class CardAction {
  Update,   // the card updated in place: it notifies nobody
  NewCard,  // a new card posted, and the item pointed at it
  Nothing,  // the card already shows this publication, or a later one
};

struct CardDecision {
  CardAction action = CardAction::Update;
  std::string_view why;  // for a new card: what the update could not do
};

// What the publication `publication` does to the card of `stored` (which
// has one) at `nowSeconds`: nothing when it is no newer than the one the
// card shows; a new card when a storm's digest showed the finding since,
// when the card is kCardUpdatableFor old or more, when the severity rises
// into a higher band (kSeverityBands), or when it reaches the mention's
// level where the card did not mention; else an update.
CardDecision DecideCard(const StoredFinding& stored, const ShownFinding& publication,
                        std::int64_t nowSeconds);

// The bounds within which DecideCard updates the card of `publication` at
// `nowSeconds`, for a write that requires them of the item without reading
// it first.
UpdateBounds BoundsOfUpdate(const ShownFinding& publication, std::int64_t nowSeconds);

// What an update of a card says of its finding, beside the card itself.
struct Sightings {
  double count = 0;
  std::string firstSeen;  // as the card's details show it
  std::string lastSeen;
};

// The update's line in `language`: "Updated <time>: seen <count> times,
// first <first seen>, last <last seen>", each time as the card's own in
// that language: the update's as a launch time, first and last seen as the
// details show them.
std::string UpdateLine(const Sightings& sightings, std::int64_t nowSeconds,
                       const CardLanguage& language);

// `card` as an update of its message shows it: its update line after the
// card's own element, in each of the card's `languages` (one: its elements;
// more: each language's elements, in their order).
void AddUpdateLine(CardMessage& card, const Sightings& sightings, std::int64_t nowSeconds,
                   const std::vector<CardLanguage>& languages);
