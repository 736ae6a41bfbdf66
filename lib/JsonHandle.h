// Decoding of the message text into the finding event.
#pragma once

#include <string_view>

#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "resources/SNSJson.h"

// Decodes all or nothing: on failure no partly filled Event leaves, only the
// JSON reader's error, unchanged.
platform::Result<Event> ProcessJSON(std::string_view jsonStr);

// The same, of a message text already parsed.
platform::Result<Event> ProcessJSON(const json::Document& document);
