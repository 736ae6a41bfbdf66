// The finding decoder on arbitrary message texts.
//
// Beyond memory and undefined-behaviour faults it checks what holds for any
// text: decoding is all or nothing; a text the parser rejects is reported as
// malformed, whatever else is wrong with it; a decoded finding holds only
// valid UTF-8, a finite severity, and a resource tree in the form that
// lookups rely on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/JsonHandle.h"
#include "platform/json/reader.h"

namespace {

using fuzzing::IsValidUtf8;
using fuzzing::Require;

void CheckTexts(const Event& event) {
  const std::string* texts[] = {
      &event.Version,
      &event.ID,
      &event.DetailType,
      &event.Source,
      &event.Account,
      &event.Time,
      &event.Region,
      &event.Detail.SchemaVersion,
      &event.Detail.AccountID,
      &event.Detail.Region,
      &event.Detail.Partition,
      &event.Detail.ID,
      &event.Detail.ARN,
      &event.Detail.Type,
      &event.Detail.CreatedAt,
      &event.Detail.UpdatedAt,
      &event.Detail.Title,
      &event.Detail.Description,
      &event.Detail.Service.ServiceName,
      &event.Detail.Service.DetectorID,
      &event.Detail.Service.ResourceRole,
      &event.Detail.Service.Action.ActionType,
  };
  for (const std::string* text : texts) Require(IsValidUtf8(*text), "decoded text is UTF-8", *text);
  for (const std::string& entry : event.Resources) {
    Require(IsValidUtf8(entry), "decoded list entry is UTF-8", entry);
  }
}

void CheckDecoded(const Event& event) {
  CheckTexts(event);
  Require(std::isfinite(event.Detail.Severity), "severity is finite");
  std::string why;
  Require(fuzzing::IsWellFormedTree(json::Value{event.Detail.Resource}, &why),
          "resource tree well formed", why);
  const json::Value* type = json::Find(event.Detail.Resource, "resourceType");
  Require(FindResourceType(event) == (type ? type->text() : nullptr),
          "resource type is the text member resourceType");
}

void CheckFailure(const platform::Error& error, bool wellFormed) {
  const bool known =
      error.kind == "SyntaxError" || error.kind == "TypeError" || error.kind == "RangeError";
  Require(known, "error kind is one of the reader's", error.kind);
  Require(!error.message.empty(), "error carries a message");
  // The whole text is validated before any field is filled.
  Require((error.kind == "SyntaxError") == !wellFormed, "malformed exactly when the parser says so",
          error.kind + ": " + error.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  const bool wellFormed = json::Parse(text).has_value();
  auto event = ProcessJSON(text);
  if (event) {
    Require(wellFormed, "accepted text is well formed");
    CheckDecoded(*event);
  } else {
    CheckFailure(event.error(), wellFormed);
  }
  return 0;
}
