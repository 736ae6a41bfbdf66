// The card's details (CARD_DETAILS=on): after the card's own element, a
// text element with what the finding says of its resource, its actor and
// its sightings, and a button that opens the finding in the console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/CardRules.h"
#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "resources/CardJson.h"

// CARD_DETAILS: true for "on"; false for "off", empty or unset; any other
// value a ConfigError that quotes it.
platform::Result<bool> ParseCardDetails(std::string_view cardDetails);

// The finding's page in the console of its region's partition, or empty
// where that partition has no known console or the id or region is empty.
std::string FindingLink(std::string_view region, std::string_view findingId);

// Appends the details element and the button to `data`'s elements, either
// left out where the finding has nothing for it; detail lines that would
// take the two past kMaxDetailsBytes (lib/CardRules.h) are left out, whole,
// from the first that does not fit. `message` is the finding event as EventBridge sends
// it; a text that is not JSON adds nothing.
void AppendCardDetails(std::string_view message, CardMessage& data);

// The same, of the finding event's value in a message already parsed, in
// `language`, the two within `room` bytes as posted.
void AppendCardDetails(json::Cursor event, CardMessage& data, const CardLanguage& language = {},
                       std::size_t room = kMaxDetailsBytes);
