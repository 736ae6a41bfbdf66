// The card held to the bot's bound on a request body: a description long
// enough (GuardDuty quotes in it what others chose) would otherwise take
// the card past it, and the bot would refuse that finding's card at every
// attempt.
#pragma once

#include <cstddef>
#include <string>

#include "lib/CardRules.h"
#include "resources/CardJson.h"

// The card's JSON text (EncodeJson). Where it is more than `limit` bytes,
// it is the text of a copy whose description, which ends the card's own
// (first) element, is cut before a character and ends with "…", keeping as
// much of it as lets the card fit; a card that fits is encoded as it is.
// Measures the whole card, so it is called once every element is in.
std::string EncodeWithinLimit(const CardMessage& data, std::size_t limit);

// The card object's JSON text (EncodeJson of its card), cut as above so
// that, quoted as a JSON string, it takes at most `limit` bytes: an app
// bot's message carries the card so in its "content", where each quote
// and backslash of the card's text takes two bytes.
std::string EncodeCardWithinQuotedLimit(const CardMessage& data, std::size_t limit);
