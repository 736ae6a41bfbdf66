// The instance form of an alert's text, for findings about an EC2 instance.
#pragma once

#include <string>

#include "lib/CardTexts.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// Replaces the element's text content with the ten lines of the instance
// form; on failure the element is left untouched.
platform::Status ProcEC2(Event event, Element& element);

// The same in `language`: its labels and level name, and its times in its zone.
platform::Status ProcEC2(Event event, Element& element, const CardLanguage& language);

// The Launch Time value: a text as it is; a number as milliseconds since the
// epoch, shown to the second in local time; anything else empty.
std::string LaunchTimeText(const json::Value& launchTime);

// The same in `language`'s zone, where it has one: a number, and a text
// that is a time in UTC as GuardDuty writes it.
std::string LaunchTimeText(const json::Value& launchTime, const CardLanguage& language);
