// Digest cards (STORM_DIGEST=N): when N or more findings of one batch reach
// the threshold, they go to the chat as one card that lists them all, or as
// few cards as the bot's size limit allows, instead of a card each, so that
// a storm takes a few of the bot's posts and stays readable.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "lib/CardRules.h"
#include "lib/Mention.h"
#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// STORM_DIGEST: the least number of findings of a batch that go out as a
// digest, a whole number from 2; 0 (off) for "off", empty or unset; any
// other value a ConfigError that quotes it.
platform::Result<int> ParseStormDigest(std::string_view stormDigest);

// One finding's entry in a digest.
struct DigestEntry {
  double severity = 0;
  Element element;  // its text, a div of lark_md
  // Of a digest in several languages: the text in each, in their order.
  std::vector<Element> inLanguages{};
};

// The entry of the decoded finding `event` of severity `serverity`, whose
// event as parsed is `document`: severity, type, account, region, resource
// type and identity, the count when above 1, and a link to the finding in
// the console where there is one, each line ended by a newline as the
// card's own are (the second left out where it would be empty). Finding
// text shows literally, bounded.
// With several `languages`, the entry is written in each of them.
DigestEntry MakeDigestEntry(const Event& event, double serverity, json::Cursor document,
                            const std::vector<CardLanguage>& languages = {});

struct DigestCard {
  CardMessage card;
  std::vector<std::size_t> entries;  // which of the entries it lists, in its order
};

// The entries, highest severity first and else in the order given, in
// cards of at most kMaxDigestBytes (lib/CardRules.h) each; every entry in
// exactly one card. Each card's header says how many findings it lists (and which part it is
// of several), coloured by the highest severity among them. A card that
// lists a finding which reaches the mention's level ends with the mention
// element, counted in its bound: each card is judged by its own entries, so
// that the mention lands with the severe findings.
// Entries in several languages make cards in those `languages`, each
// language's title and entries counted in the bound, so that such a digest
// splits sooner.
std::vector<DigestCard> DigestCards(const std::vector<DigestEntry>& entries, const Mention& mention,
                                    const std::vector<CardLanguage>& languages = {});
