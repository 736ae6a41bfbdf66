#include "lib/FeishuAnswer.h"

#include <optional>

#include "platform/json/reader.h"
#include "platform/numtext/number_text.h"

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

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in
// UTF-8) each become one space, so that the message cannot break or forge
// a log line; the text is valid UTF-8, as the reader gives it.
std::string WithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// At most `limit` bytes, cut before a character, never inside one.
std::string CutAtCharacter(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string MsgText(const Member& msg) {
  if (!msg.value || msg.value->kind() != json::Kind::Text) return {};
  return CutAtCharacter(WithoutControls(json::StringOf(*msg.value)), kMaxMsgBytes);
}

}  // namespace

std::optional<FeishuRefusal> ReadRefusal(std::string_view body) {
  auto document = json::Parse(body);
  if (!document || document->tape.empty() || document->tape[0].kind != json::Kind::Object) {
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
    refusal.Code = numtext::FormatPlain(*value);
    refusal.RateLimited = *value == kRateLimitedCode;
    refusal.SignatureRefused = *value == kSignatureRefusedCode;
    refusal.RefusesEveryCard = refusal.SignatureRefused || *value == kAddressRefusedCode;
  } else {
    // Too large for a double: shown as written.
    const json::Token& token = number.value->token();
    refusal.Code = std::string(document->text.substr(token.begin, token.length));
  }
  refusal.Msg = MsgText(current ? msg : statusMessage);
  return refusal;
}
