// The lines of a card's details: what a finding says beyond the lines every
// card has (which resource, who or what acted, how often).
#pragma once

#include <string>
#include <vector>

#include "lib/CardTexts.h"
#include "platform/json/reader.h"

// The details of the finding event `event` (EventBridge's form: the finding
// in "detail", members by their exact camelCase names), one labelled line
// each in the card's style, in this order: the title; the resource's
// identity by its type (and the node of a pod, task or container); the
// backup and the threat of a malware scan; an attack sequence's signals,
// resources and first actor; the process of a runtime finding; where the
// action came from and what it did (connection, API call, Kubernetes
// action, domain, ports); the count and the first and last sightings. A
// line is left out where the finding lacks its value or has it of another
// kind, and a resource type not known here has no identity lines. Every
// value from the finding is shown as literal text (LarkMdLiteral).
// In `language`, the captions are translated and the first and last
// sightings shown in its zone.
std::vector<std::string> DetailLines(json::Cursor event, const CardLanguage& language = {});

// What identifies the finding's resource, as one line that stands inside
// other text: an instance's ID, else the first of the identity lines in
// plain form ("Bucket: name (Source)"); empty where there is none.
std::string ResourceIdentity(json::Cursor event, Locale language = Locale::EnUs);

// The finding's `service.count`; 0 where it has none.
double SightingCount(json::Cursor event);

// The finding's first and last sightings (`service.eventFirstSeen` and
// `eventLastSeen`) as the card's details show them; empty where it has none.
std::string FirstSeen(json::Cursor event);
std::string LastSeen(json::Cursor event);

// The region the finding was found in: the finding's own, else the event's.
// (The card's Region line shows the event's; see AppendLeadingLines.)
std::string FindingRegion(json::Cursor event);

// The finding's ID; empty where it has none.
std::string FindingId(json::Cursor event);
