// What a replay makes of a message of the queue of undelivered findings,
// and of an invocation payload that may ask for a replay.
//
// Properties: nothing the body holds faults; a kept invocation has at
// least one record, and its texts are valid UTF-8; a body that keeps
// nothing says why, in valid UTF-8 without a line break (it goes into a log
// line); a payload that asks for a replay names the member as written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/KeptFinding.h"

namespace {

using fuzzing::IsValidUtf8;
using fuzzing::Require;

void CheckBody(std::string_view text) {
  const KeptFinding kept = ReadKeptFinding(text);
  switch (kept.kind) {
    case KeptFinding::kInvocation:
      Require(!kept.event.Records.empty(), "a kept invocation has a record");
      for (const auto& record : kept.event.Records) {
        Require(IsValidUtf8(record.SNS.Message), "the message is UTF-8", record.SNS.Message);
      }
      break;
    case KeptFinding::kReplayRequest:
      Require(kept.event.Records.empty(), "a replay request carries no record");
      break;
    case KeptFinding::kUnknown:
      Require(!kept.why.empty(), "a body that keeps nothing says why");
      Require(IsValidUtf8(kept.why), "why is UTF-8", kept.why);
      Require(kept.why.find('\n') == std::string::npos, "why is one line", kept.why);
      break;
  }
}

void CheckReplayRequest(std::string_view text) {
  if (!IsReplayRequest(text)) return;
  Require(text.find("\"replay\"") != std::string_view::npos, "the replay member as written");
  Require(text.find("undelivered") != std::string_view::npos, "its value as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  CheckBody(text);
  CheckReplayRequest(text);
  return 0;
}
