// The bot's key and signing secret, from WEBHOOK_KEY and WEBHOOK_SECRET or,
// when WEBHOOK_SECRETS_ID names one, from a Secrets Manager secret whose
// SecretString is a JSON object {"WEBHOOK_KEY":"...","WEBHOOK_SECRET":"..."}
// (the signing secret optional), so that neither stands in the function's
// configuration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

struct WebhookSecrets {
  std::string webhookKey;     // the last part of the webhook address
  std::string signingSecret;  // the signing secret; empty: cards go unsigned
};

// A ConfigError, naming the variables and never their values, when
// `secretsId` is set beside a non-empty WEBHOOK_KEY or WEBHOOK_SECRET.
platform::Status CheckSecretsSource(std::string_view secretsId, const WebhookSecrets& fromEnv);

// The key and signing secret held by the secret `secretsId`, fetched at most
// once in five minutes, and fetched by `deadline`. Failure kind
// "SecretsManagerError": the secret
// cannot be read (the error names the service's error type and message),
// or its text is no JSON object with a non-empty text WEBHOOK_KEY and, if
// present, a text WEBHOOK_SECRET. No failure shows the secret's text.
platform::Result<WebhookSecrets> FetchWebhookSecrets(
    std::string_view secretsId, std::chrono::steady_clock::time_point deadline);

// Forgets what was fetched of `secretsId`, so that the next card reads the
// secret again: for a key or signing secret that the bot refused, which a
// rotation may have replaced.
void ForgetWebhookSecrets(std::string_view secretsId);
