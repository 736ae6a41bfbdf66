// The reading of the webhook's answer body on arbitrary bytes.
//
// Properties: a refusal is reported exactly when an independent strict
// parser (nlohmann/json) reads the body as an object whose last `code`
// (or, with no `code` other than null, last `StatusCode`) is a number
// other than zero; the rate limit exactly for 11232; and the message that
// goes into the log line is valid UTF-8 of at most 200 bytes with no C0,
// DEL or C1 control character, so it can neither break nor forge a line.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/FeishuAnswer.h"

namespace {

using fuzzing::Require;

void CheckMsg(std::string_view msg) {
  Require(msg.size() <= 200, "msg at most 200 bytes", msg);
  Require(fuzzing::IsValidUtf8(msg), "msg valid UTF-8", msg);
  for (size_t i = 0; i < msg.size(); ++i) {
    const auto c = static_cast<unsigned char>(msg[i]);
    Require(c >= 0x20 && c != 0x7f, "no C0 control or DEL in msg", msg);
    if (c == 0xc2 && i + 1 < msg.size()) {
      Require(static_cast<unsigned char>(msg[i + 1]) > 0x9f, "no C1 control in msg", msg);
    }
  }
}

// The number the reference parser finds under the member that decides, or
// none. Duplicate keys: nlohmann keeps the last, as the reader does.
const nlohmann::json* DecidingCode(const nlohmann::json& answer) {
  for (const char* key : {"code", "StatusCode"}) {
    const auto member = answer.find(key);
    if (member != answer.end() && !member->is_null()) return &*member;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzzing::AsText(data, size);
  const auto refusal = ReadRefusal(body);
  if (refusal) {
    CheckMsg(refusal->msg);
    Require(!refusal->code.empty(), "a refusal has a code");
  }
  // Compared only where the two parsers' rules agree (see
  // reader_differential): the reference takes a NUL byte as the end of the
  // text and skips a byte order mark, and it refuses invalid UTF-8, which
  // returns early below. Deep nesting would only exhaust its stack.
  if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF") ||
      fuzzing::BracketDepth(body) > 500) {
    return 0;
  }
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) return 0;
  const nlohmann::json* code = answer.is_object() ? DecidingCode(answer) : nullptr;
  const bool refused = code != nullptr && code->is_number() && code->get<double>() != 0;
  Require(refused == refusal.has_value(), "refusal exactly for a non-zero code", body);
  if (refused) {
    Require(refusal->rateLimited == (code->get<double>() == 11232), "rate limit exactly for 11232",
            body);
  }
  return 0;
}
