// The general form of an alert's text, and the lines it shares with the
// instance form.
#pragma once

#include <string>
#include <string_view>

#include "lib/CardRules.h"
#include "platform/error/error.h"
#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// Replaces the element's text content with the seven lines of the general
// form; on failure the element is left untouched.
platform::Status ProcGerneral(Event event, Element& element);

// The same in `language`: its labels and level name, and its times in its zone.
platform::Status ProcGerneral(Event event, Element& element, const CardLanguage& language);

// The resource type, or the failure "missing or invalid resourceType".
platform::Result<std::string> RequireResourceType(const Event& event);

// Appends the lines both forms start with: Type to Resource Type.
void AppendLeadingLines(std::string& text, const Event& event, std::string_view resourceType,
                        const CardLanguage& language = {});

// The label of the Description line. Its "[" stands in no description,
// which shows it as an entity.
inline constexpr Label kDescriptionLabel = MakeLabel("Description");

// Appends the Description line that ends both forms, its markup characters
// shown literally, on one line (AppendLarkMdLine).
void AppendDescriptionLine(std::string& text, const Event& event,
                           const CardLanguage& language = {});

// The label of the Description line in `language`.
std::string DescriptionLabel(Locale language);
