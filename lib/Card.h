// Card assembly: the complete card message for one finding.
#pragma once

#include <string_view>
#include <vector>

#include "lib/CardTexts.h"
#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// Sets the card's type, settings and header, and appends one body element.
// Cannot fail: problems with the body are printed and leave it empty.
void ProcCard(Event event, CardMessage& data, double serverity);

// The same in `language`, its lines printed only with `printLines`.
void ProcCard(Event event, CardMessage& data, double serverity, const CardLanguage& language,
              bool printLines);

// One card of the cards of the same finding (or digest) in each of
// `languages`, in that order: the first's header and settings, each one's
// title and elements in the card's i18n. A single card as it is.
CardMessage MergeLanguages(std::vector<CardMessage> cards,
                           const std::vector<CardLanguage>& languages);

// "red" from 7 up, "yellow" from 4 up, else "blue" (also for NaN).
std::string_view HeaderColour(double serverity);
