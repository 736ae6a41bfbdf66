// The bootstrap fixture with the fake Feishu open platform over TLS at
// open.feishu.cn, reached through the CONNECT proxy, for the app bot's
// tests: its environment, the cards it holds, and that no secret shows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_open_platform.h"
#include "tests/system/secrets_fixture.h"

namespace systemtest {

inline constexpr char kAppId[] = "cli_a1b2c3d4e5f60718";
inline constexpr char kAppSecret[] = "s3cr3tAppSecretValue0123456789ab";
inline constexpr char kChat[] = "oc_5ad11d72b830411d72b836c20";
inline constexpr char kSent[] = "The message has been successfully sent to the Feishu robot";

inline std::string WithSeverity(double severity, std::string_view id = "f-1") {
  return Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","id":")" + std::string(id) +
                 R"(","severity":)" + std::to_string(severity) +
                 R"(,"description":"Port probe \"seen\"","resource":{"resourceType":"Instance",)"
                 R"("instanceDetails":{"instanceId":"i-99999999"}})");
}

inline testsupport::QueuedInvocation Queued(std::string requestId, std::string payload) {
  return testsupport::QueuedPayload(std::move(requestId), std::move(payload));
}

class AppBot : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    platform_ =
        std::make_unique<testsupport::FakeOpenPlatform>(*ca_, "open.feishu.cn", kAppId, kAppSecret);
    proxy_->Route("open.feishu.cn", platform_->Port());
  }

  // The environment of Environment(alertLevel) with the app bot in place
  // of the webhook's key.
  std::vector<std::string> AppEnvironment(std::string_view alertLevel,
                                          const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = Environment(alertLevel, extra);
    std::erase(env, std::string("WEBHOOK_KEY=") + kKey);
    for (const std::string& entry :
         {std::string("FEISHU_APP_ID=") + kAppId, std::string("FEISHU_APP_SECRET=") + kAppSecret,
          std::string("FEISHU_CHAT_ID=") + kChat}) {
      env.push_back(entry);
    }
    return env;
  }

  // The cards the platform holds, in the order sent.
  std::vector<std::string> Contents() const {
    std::vector<std::string> contents;
    for (const auto& [id, message] : platform_->Messages()) {
      EXPECT_EQ(message.chatId, kChat);
      contents.push_back(message.content);
    }
    return contents;
  }

  void ExpectNoSecretShown(const testsupport::ProcessResult& result) const {
    for (const std::string& text : {result.out, result.err}) {
      EXPECT_THAT(text, testing::Not(testing::HasSubstr(kAppSecret)));
      EXPECT_THAT(text, testing::Not(testing::HasSubstr("t-fake")));  // the tokens the fake issues
    }
    for (const auto& post : api_->Posts())
      EXPECT_THAT(post.body, testing::Not(testing::HasSubstr(kAppSecret)));
  }

  std::unique_ptr<testsupport::FakeOpenPlatform> platform_;
};

}  // namespace systemtest
