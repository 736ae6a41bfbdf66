#include "lib/WebhookSecrets.h"

#include <optional>

#include "platform/aws/secrets_manager.h"
#include "platform/json/reader.h"

namespace {

constexpr std::string_view kFailureKind = "SecretsManagerError";

platform::Error Unusable(std::string_view secretsId, std::string_view why) {
  return platform::Error{
      std::string(kFailureKind),
      "the secret " + std::string(secretsId) + " of WEBHOOK_SECRETS_ID " + std::string(why)};
}

// A member that is present and not null: a text, or any other kind, which
// makes the secret unusable.
struct TextMember {
  bool present = false;
  std::optional<std::string> text;
  void Take(json::Cursor value) {
    present = value.kind() != json::Kind::Null;
    text = value.kind() == json::Kind::Text ? std::optional(json::StringOf(value)) : std::nullopt;
  }
};

// The members of the secret's text that a bot's credentials are read from.
struct SecretMembers {
  TextMember key, signing, appId, appSecret, encryptKey, verificationToken;
};

// The key and signing secret, or the app's ID and secret, that `text` holds.
platform::Result<WebhookSecrets> ReadSecretText(std::string_view secretsId, std::string_view text,
                                                BotKind bot) {
  // The reader's own failure texts quote the text they fail on: not one of
  // them may show here.
  auto document = json::ParseObject(text);
  if (!document) {
    return std::unexpected(Unusable(secretsId, "is not a JSON object"));
  }
  SecretMembers members;
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view name, json::Cursor value) -> json::Status {
                              if (name == "WEBHOOK_KEY") members.key.Take(value);
                              if (name == "WEBHOOK_SECRET") members.signing.Take(value);
                              if (name == "APP_ID") members.appId.Take(value);
                              if (name == "APP_SECRET") members.appSecret.Take(value);
                              if (name == "ENCRYPT_KEY") members.encryptKey.Take(value);
                              if (name == "VERIFICATION_TOKEN") {
                                members.verificationToken.Take(value);
                              }
                              return {};
                            });
  for (const TextMember* member : {&members.encryptKey, &members.verificationToken}) {
    if (member->present && !member->text) {
      return std::unexpected(
          Unusable(secretsId, "has an ENCRYPT_KEY or VERIFICATION_TOKEN that is not a text"));
    }
  }
  WebhookSecrets secrets{.webhookKey = "",
                         .signingSecret = "",
                         .appId = "",
                         .appSecret = "",
                         .encryptKey = members.encryptKey.text.value_or(""),
                         .verificationToken = members.verificationToken.text.value_or("")};
  if (bot == BotKind::App) {
    const auto filled = [](const TextMember& member) {
      return member.text && !member.text->empty();
    };
    if (!filled(members.appId) || !filled(members.appSecret)) {
      return std::unexpected(
          Unusable(secretsId,
                   "has no APP_ID and APP_SECRET of non-empty text, which FEISHU_CHAT_ID's app "
                   "bot needs"));
    }
    secrets.appId = std::move(*members.appId.text);
    secrets.appSecret = std::move(*members.appSecret.text);
    return secrets;
  }
  if (!members.key.text || members.key.text->empty()) {
    return std::unexpected(Unusable(secretsId, "has no WEBHOOK_KEY of non-empty text"));
  }
  if (members.signing.present && !members.signing.text) {
    return std::unexpected(Unusable(secretsId, "has a WEBHOOK_SECRET that is not a text"));
  }
  secrets.webhookKey = std::move(*members.key.text);
  secrets.signingSecret = members.signing.text.value_or("");
  return secrets;
}

}  // namespace

platform::Status CheckSecretsSource(std::string_view secretsId, const WebhookSecrets& fromEnv) {
  if (secretsId.empty()) return {};
  if (!fromEnv.webhookKey.empty() || !fromEnv.signingSecret.empty()) {
    return platform::Fail("ConfigError",
                          "WEBHOOK_SECRETS_ID is set: WEBHOOK_KEY and WEBHOOK_SECRET must then be "
                          "unset or empty, as the secret holds both");
  }
  if (!fromEnv.appId.empty() || !fromEnv.appSecret.empty()) {
    return platform::Fail(
        "ConfigError",
        "WEBHOOK_SECRETS_ID is set: FEISHU_APP_ID and FEISHU_APP_SECRET must then "
        "be unset or empty, as the secret holds them as APP_ID and APP_SECRET");
  }
  if (!fromEnv.encryptKey.empty() || !fromEnv.verificationToken.empty()) {
    return platform::Fail("ConfigError",
                          "WEBHOOK_SECRETS_ID is set: FEISHU_ENCRYPT_KEY and "
                          "FEISHU_VERIFICATION_TOKEN must then be unset or empty, as the secret "
                          "holds them as ENCRYPT_KEY and VERIFICATION_TOKEN");
  }
  return {};
}

platform::Result<WebhookSecrets> FetchWebhookSecrets(std::string_view secretsId,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     BotKind bot) {
  // An unusable text is not kept, so that a corrected secret is read at
  // the next card.
  auto text =
      aws::GetSecretString(secretsId, deadline, [&](std::string_view fetched) -> platform::Status {
        auto read = ReadSecretText(secretsId, fetched, bot);
        if (!read) return std::unexpected(read.error());
        return {};
      });
  if (!text) return std::unexpected(text.error());
  return ReadSecretText(secretsId, *text, bot);
}

void ForgetWebhookSecrets(std::string_view secretsId) {
  aws::ForgetSecretString(secretsId);
}
