// Card assembly: the complete card message for one finding.
#pragma once

#include <string_view>

#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// Sets the card's type, settings and header, and appends one body element.
// Cannot fail: problems with the body are printed and leave it empty.
void ProcCard(Event event, CardMessage& data, double serverity);

// "red" from 7 up, "yellow" from 4 up, else "blue" (also for NaN).
std::string_view HeaderColour(double serverity);
