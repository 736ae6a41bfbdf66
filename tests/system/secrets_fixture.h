// The bootstrap fixture with a local Secrets Manager beside the webhook: a
// TLS server for secretsmanager.us-east-1.amazonaws.com, reached through
// the same CONNECT proxy by that name, answering in the service's shapes.
// Each request it got can be checked for a valid Signature Version 4.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/secrets_answers.h"
#include "tests/support/sigv4_check.h"
#include "tests/system/bootstrap_harness.h"

namespace systemtest {

using testsupport::AwsErrorAnswer;
using testsupport::kRegion;
using testsupport::kSecretArn;
using testsupport::kSecretsHost;
using testsupport::SecretText;
using testsupport::SecretValueAnswer;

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
