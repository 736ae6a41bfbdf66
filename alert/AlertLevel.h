// Severity levels of a finding.
#pragma once

#include <string_view>

#include "resources/SNSJson.h"

// The finding's severity, unchanged.
double GetAlertServerity(Event event);

// "High" from 7 up, "Medium" from 4 up, else "Low" (also for NaN).
std::string_view Level(double alertSeverity);
