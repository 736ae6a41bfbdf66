// Answers of a local Secrets Manager in the shapes of the real service's
// JSON 1.1 protocol, and the SecretString the function reads, for tests and
// benchmarks that stand in for the service.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "tests/support/tls_webhook.h"

namespace testsupport {

inline constexpr char kRegion[] = "us-east-1";
inline constexpr char kSecretsHost[] = "secretsmanager.us-east-1.amazonaws.com";
inline constexpr char kSecretArn[] =
    "arn:aws:secretsmanager:us-east-1:123456789012:secret:feishu-bot-Ab12Cd";

// A SecretString as the stack stores it.
inline std::string SecretText(std::string_view key, std::string_view secret = {}) {
  std::string text = "{\"WEBHOOK_KEY\":";
  json::AppendQuoted(text, key);
  if (!secret.empty()) {
    text += ",\"WEBHOOK_SECRET\":";
    json::AppendQuoted(text, secret);
  }
  return text + "}";
}

// GetSecretValue's answer for the secret's current version.
inline ScriptedResponse SecretValueAnswer(std::string_view secretString) {
  std::string body = std::string(R"({"ARN":")") + kSecretArn +
                     R"(","Name":"feishu-bot","VersionId":"16ce0b94-882b-4d2a-b6c9-fab980295bd8",)"
                     R"("SecretString":)";
  json::AppendQuoted(body, secretString);
  body += R"(,"VersionStages":["AWSCURRENT"],"CreatedDate":1.713842380E9})";
  return {200, {{"Content-Type", "application/x-amz-json-1.1"}}, body};
}

// An error answer of the JSON 1.1 protocol.
inline ScriptedResponse AwsErrorAnswer(int status, std::string_view type,
                                       std::string_view messageKey, std::string_view message) {
  std::string body =
      R"({"__type":")" + std::string(type) + R"(",")" + std::string(messageKey) + "\":";
  json::AppendQuoted(body, message);
  return {status,
          {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-ErrorType", std::string(type)}},
          body + "}"};
}

}  // namespace testsupport
