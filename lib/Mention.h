// Mentions (MENTION, MENTION_LEVEL): a card whose severity reaches the
// level ends with an element that mentions everyone in the group, or the
// people named, so that a busy group reads it at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "resources/CardJson.h"

// High: the severity from which a card mentions them when MENTION_LEVEL is
// unset or empty.
inline constexpr double kDefaultMentionLevel = 7;
inline constexpr std::size_t kMaxMentionIds = 20;

struct Mention {
  std::vector<std::string> ids;  // {"all"}, or open or user IDs; empty: nobody
  double level = kDefaultMentionLevel;
};

// MENTION: nobody when empty or unset; "all" for everyone; else at most 20
// IDs separated by commas, each of ASCII letters, digits, '_' and '-'
// ("all" stands alone): open IDs ("ou_...") or user IDs, the forms a bot's
// webhook mentions; a union ID ("on_...") it does not. Any other value a
// ConfigError that quotes it.
platform::Result<std::vector<std::string>> ParseMention(std::string_view mention);

// Whether a card whose highest severity is `highestSeverity` mentions them:
// someone is named and the severity is not below the level (the threshold's
// comparison: a NaN level mentions on every card).
bool Mentions(const Mention& mention, double highestSeverity);

// The element that mentions them, for a card that Mentions them; none for
// any other.
std::optional<Element> MentionElement(const Mention& mention, double highestSeverity);

// The card without its mention of everyone (its last element), for a card
// that has one: a group that forbids mentioning everyone refuses the whole
// card, by a code that does not say why. None for any other card.
std::optional<CardMessage> WithoutMentionOfEveryone(const CardMessage& data);
