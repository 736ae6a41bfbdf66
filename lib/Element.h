// The body element of a card: chooses the alert text form by resource type.
#pragma once

#include "lib/CardTexts.h"
#include "resources/CardJson.h"
#include "resources/SNSJson.h"

// Sets the element's tags and writes its text. Problems are printed on
// standard output and leave the text content as it was.
void ProcElement(Event event, Element& element);

// The same in `language`; problems are printed only with `printLines`, so
// that a card of several languages prints them once.
void ProcElement(Event event, Element& element, const CardLanguage& language, bool printLines);
