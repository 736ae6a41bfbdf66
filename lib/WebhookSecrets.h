// The bot's key and signing secret, from WEBHOOK_KEY and WEBHOOK_SECRET or,
// when WEBHOOK_SECRETS_ID names one, from a Secrets Manager secret whose
// SecretString is a JSON object {"WEBHOOK_KEY":"...","WEBHOOK_SECRET":"..."}
// (the signing secret optional), so that neither stands in the function's
// configuration. For an app bot, the same secret holds
// {"APP_ID":"cli_...","APP_SECRET":"..."} instead. Beside either, the
// secret may hold the app's ENCRYPT_KEY and VERIFICATION_TOKEN, which
// verify the callbacks of its cards.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

struct WebhookSecrets {
  std::string webhookKey;     // the last part of the webhook address
  std::string signingSecret;  // the signing secret; empty: cards go unsigned
  std::string appId{};        // an app bot's, instead of the two above
  std::string appSecret{};
  std::string encryptKey{};  // the callbacks' keys; empty: none
  std::string verificationToken{};
};

// Which bot the secret is for: a custom bot's webhook, or an app bot.
enum class BotKind { Webhook, App };

// A ConfigError, naming the variables and never their values, when
// `secretsId` is set beside a non-empty WEBHOOK_KEY, WEBHOOK_SECRET,
// FEISHU_APP_ID, FEISHU_APP_SECRET, FEISHU_ENCRYPT_KEY or
// FEISHU_VERIFICATION_TOKEN.
platform::Status CheckSecretsSource(std::string_view secretsId, const WebhookSecrets& fromEnv);

// The key and signing secret held by the secret `secretsId`, fetched at most
// once in five minutes, and fetched by `deadline`; for an app bot, its ID
// and secret. Failure kind "SecretsManagerError": the secret cannot be
// read (the error names the service's error type and message), or its
// text is no JSON object with a non-empty text WEBHOOK_KEY and, if
// present, a text WEBHOOK_SECRET (for an app bot: non-empty texts APP_ID
// and APP_SECRET), or an ENCRYPT_KEY or VERIFICATION_TOKEN that is
// present and not a text. No failure shows the secret's text.
platform::Result<WebhookSecrets> FetchWebhookSecrets(std::string_view secretsId,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     BotKind bot = BotKind::Webhook);

// Forgets what was fetched of `secretsId`, so that the next card reads the
// secret again: for a key or signing secret that the bot refused, which a
// rotation may have replaced.
void ForgetWebhookSecrets(std::string_view secretsId);
