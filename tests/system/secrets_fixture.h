// The bootstrap fixture with a local Secrets Manager beside the webhook: a
// TLS server for secretsmanager.us-east-1.amazonaws.com, reached through
// the same CONNECT proxy by that name, answering in the service's shapes.
// Each request it got can be checked for a valid Signature Version 4.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"
#include "tests/support/sigv4_check.h"
#include "tests/system/bootstrap_harness.h"

namespace systemtest {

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
inline testsupport::ScriptedResponse SecretValueAnswer(std::string_view secretString) {
  std::string body = std::string(R"({"ARN":")") + kSecretArn +
                     R"(","Name":"feishu-bot","VersionId":"16ce0b94-882b-4d2a-b6c9-fab980295bd8",)"
                     R"("SecretString":)";
  json::AppendQuoted(body, secretString);
  body += R"(,"VersionStages":["AWSCURRENT"],"CreatedDate":1.713842380E9})";
  return {200, {{"Content-Type", "application/x-amz-json-1.1"}}, body};
}

// An error answer of the JSON 1.1 protocol.
inline testsupport::ScriptedResponse AwsErrorAnswer(int status, std::string_view type,
                                                    std::string_view messageKey,
                                                    std::string_view message) {
  std::string body =
      R"({"__type":")" + std::string(type) + R"(",")" + std::string(messageKey) + "\":";
  json::AppendQuoted(body, message);
  return {status,
          {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-ErrorType", std::string(type)}},
          body + "}"};
}

class SecretsTest : public BootstrapTest {
 protected:
  static void SetUpTestSuite() {
    BootstrapTest::SetUpTestSuite();
    secretsIdentity_ = ca_->IssueServer(kSecretsHost);
  }

  void SetUp() override {
    BootstrapTest::SetUp();
    secrets_ = std::make_unique<testsupport::TlsWebhook>(secretsIdentity_);
    proxy_->Route(kSecretsHost, secrets_->Port());
  }

  // The environment of Environment(alertLevel) with the key and signing
  // secret in the secret instead, and the role's credentials.
  std::vector<std::string> SecretsEnvironment(std::string_view alertLevel,
                                              const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = Environment(alertLevel);
    std::erase(env, std::string("WEBHOOK_KEY=") + kKey);
    for (std::string entry :
         {std::string("WEBHOOK_SECRETS_ID=") + kSecretArn, std::string("AWS_REGION=") + kRegion,
          "AWS_ACCESS_KEY_ID=" + credentials_.accessKeyId,
          "AWS_SECRET_ACCESS_KEY=" + credentials_.secretAccessKey}) {
      env.push_back(entry);
    }
    if (!credentials_.sessionToken.empty()) {
      env.push_back("AWS_SESSION_TOKEN=" + credentials_.sessionToken);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Every request to the local Secrets Manager carried a valid signature.
  void ExpectSigned(const testsupport::TlsWebhook& service) const {
    for (const auto& request : service.Requests()) {
      EXPECT_EQ(testsupport::Sigv4Problem(request, credentials_, kRegion, "secretsmanager"),
                std::nullopt);
    }
  }

  static testsupport::ServerIdentity secretsIdentity_;
  testsupport::AwsCredentials credentials_{
      .accessKeyId = "ASIAQ7EXAMPLE4ROLE",
      .secretAccessKey = "Zq7-canary-AccessKey/7h2+Kx9wPq3Lm5Nb8Vc1Xz4",
      .sessionToken = "IQoJb3JpZ2luX2VjEZq7-canary-SessionToken/4f2a9c+e1b7d3k=="};
  std::unique_ptr<testsupport::TlsWebhook> secrets_;
};

inline testsupport::ServerIdentity SecretsTest::secretsIdentity_;

}  // namespace systemtest
