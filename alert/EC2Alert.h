// The instance form of an alert's text, for findings about an EC2 instance.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// Replaces the element's text content with the ten lines of the instance
// form; on failure the element is left untouched.
platform::Status ProcEC2(Event event, Element& element);

// The Launch Time value: a text as it is; a number as milliseconds since the
// epoch, shown to the second in local time; anything else empty.
std::string LaunchTimeText(const json::Value& launchTime);
