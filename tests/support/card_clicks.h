// Clicks on the buttons of an app bot's card, as the open platform posts
// them to the function's URL: the buttons' values read from the card that
// the function sent, and the card.action.trigger callback (schema 2.0) of
// one, encrypted and signed (feishu_callback.h). For the tests and tools
// that link nlohmann's JSON.
#pragma once

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/feishu_callback.h"

namespace testsupport {

// The values of the card's buttons that call back, by their action.
inline std::map<std::string, nlohmann::json> ButtonValues(const std::string& card) {
  std::map<std::string, nlohmann::json> values;
  const nlohmann::json parsed = nlohmann::json::parse(card);
  for (const auto& element : parsed.at("elements")) {
    if (element.value("tag", "") != "action") continue;
    for (const auto& button : element.at("actions")) {
      if (button.contains("value")) {
        values[button["value"].at("action").get<std::string>()] = button["value"];
      }
    }
  }
  return values;
}

// The app and chat a click comes from, and the keys of its callback.
struct ClickOrigin {
  std::string_view appId;
  std::string_view chatId;
  std::string_view verificationToken;
  std::string_view encryptKey;
};

// A click on a button of `value` by `operatorId` on the card `messageId`,
// signed now with `nonce`.
inline UrlRequest Click(const ClickOrigin& origin, const nlohmann::json& value,
                        std::string_view operatorId, std::string_view messageId,
                        std::string_view nonce) {
  const nlohmann::json callback = {
      {"schema", "2.0"},
      {"header",
       {{"event_id", "e-" + std::string(nonce)},
        {"token", origin.verificationToken},
        {"create_time", "1735689600000"},
        {"event_type", "card.action.trigger"},
        {"tenant_key", "736588c9260f175d"},
        {"app_id", origin.appId}}},
      {"event",
       {{"operator", {{"tenant_key", "736588c9260f175d"}, {"open_id", operatorId}}},
        {"token", "c-295ee57216a5dc9de90fefd0aadb4b1d7d337e8a"},
        {"action", {{"value", value}, {"tag", "button"}}},
        {"host", "im_message"},
        {"context", {{"open_message_id", messageId}, {"open_chat_id", origin.chatId}}}}}};
  UrlRequest request;
  request.body = EncryptedCallbackBody(callback.dump(), origin.encryptKey);
  request.headers = SignedHeaders(request.body, origin.encryptKey,
                                  std::to_string(static_cast<long>(std::time(nullptr))), nonce);
  return request;
}

}  // namespace testsupport
