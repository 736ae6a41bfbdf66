#include "lib/FeishuAnswer.h"

#include <optional>

#include "platform/json/reader.h"
#include "platform/numtext/number_text.h"
#include "platform/utf8text/utf8text.h"

namespace {

constexpr std::size_t kMaxMsgBytes = 200;

// A member of the answer; a JSON null counts as absent, as everywhere the
// system reads JSON.
struct Member {
  std::optional<json::Cursor> value;
  void Take(json::Cursor cursor) {
    value = cursor.kind() == json::Kind::Null ? std::nullopt : std::optional(cursor);
  }
};

// Every control character, C1 among them, becomes one space, so that the
// message cannot break or forge a log line (the reader gives valid UTF-8);
// then it is cut before a character.
std::string MsgText(const Member& msg) {
  if (!msg.value || msg.value->kind() != json::Kind::Text) return {};
  std::string text = utf8text::SpaceAllControls(json::StringOf(*msg.value));
  text.resize(utf8text::CutBeforeCharacter(text, kMaxMsgBytes).size());
  return text;
}

}  // namespace

std::optional<FeishuRefusal> ReadRefusal(std::string_view body) {
  auto document = json::ParseObject(body);
  if (!document) {
    return std::nullopt;
  }
  Member code, msg, statusCode, statusMessage;
  // Members in text order: of duplicates the last one counts.
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view key, json::Cursor value) -> json::Status {
                              if (key == "code") code.Take(value);
                              if (key == "msg") msg.Take(value);
                              if (key == "StatusCode") statusCode.Take(value);
                              if (key == "StatusMessage") statusMessage.Take(value);
                              return {};
                            });
  const bool current = code.value.has_value();
  const Member& number = current ? code : statusCode;
  if (!number.value || number.value->kind() != json::Kind::Number) return std::nullopt;

  FeishuRefusal refusal;
  if (auto value = json::NumberOf(*number.value)) {
    if (*value == 0) return std::nullopt;
    refusal.code = numtext::FormatPlain(*value);
    refusal.rateLimited = *value == kRateLimitedCode;
    refusal.signatureRefused = *value == kSignatureRefusedCode;
    refusal.refusesEveryCard = refusal.signatureRefused || *value == kAddressRefusedCode;
  } else {
    // Too large for a double: shown as written.
    const json::Token& token = number.value->token();
    refusal.code = std::string(document->text.substr(token.begin, token.length));
  }
  refusal.msg = MsgText(current ? msg : statusMessage);
  return refusal;
}
