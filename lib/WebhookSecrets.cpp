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

// The key and signing secret that `text` holds.
platform::Result<WebhookSecrets> ReadSecretText(std::string_view secretsId, std::string_view text) {
  // The reader's own failure texts quote the text they fail on: not one of
  // them may show here.
  auto document = json::ParseObject(text);
  if (!document) {
    return std::unexpected(Unusable(secretsId, "is not a JSON object"));
  }
  TextMember key, secret;
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view name, json::Cursor value) -> json::Status {
                              if (name == "WEBHOOK_KEY") key.Take(value);
                              if (name == "WEBHOOK_SECRET") secret.Take(value);
                              return {};
                            });
  if (!key.text || key.text->empty()) {
    return std::unexpected(Unusable(secretsId, "has no WEBHOOK_KEY of non-empty text"));
  }
  if (secret.present && !secret.text) {
    return std::unexpected(Unusable(secretsId, "has a WEBHOOK_SECRET that is not a text"));
  }
  return WebhookSecrets{.webhookKey = std::move(*key.text),
                        .signingSecret = secret.text.value_or("")};
}

}  // namespace

platform::Status CheckSecretsSource(std::string_view secretsId, const WebhookSecrets& fromEnv) {
  if (secretsId.empty() || (fromEnv.webhookKey.empty() && fromEnv.signingSecret.empty())) return {};
  return platform::Fail("ConfigError",
                        "WEBHOOK_SECRETS_ID is set: WEBHOOK_KEY and WEBHOOK_SECRET must then be "
                        "unset or empty, as the secret holds both");
}

platform::Result<WebhookSecrets> FetchWebhookSecrets(
    std::string_view secretsId, std::chrono::steady_clock::time_point deadline) {
  // An unusable text is not kept, so that a corrected secret is read at
  // the next card.
  auto text =
      aws::GetSecretString(secretsId, deadline, [&](std::string_view fetched) -> platform::Status {
        auto read = ReadSecretText(secretsId, fetched);
        if (!read) return std::unexpected(read.error());
        return {};
      });
  if (!text) return std::unexpected(text.error());
  return ReadSecretText(secretsId, *text);
}

void ForgetWebhookSecrets(std::string_view secretsId) {
  aws::ForgetSecretString(secretsId);
}
