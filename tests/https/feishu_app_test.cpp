// The open platform's client for an app bot in process, against the fake
// open platform over TLS at its real host name, through the local CONNECT
// proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/FeishuApp.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_open_platform.h"
#include "tests/support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FindHeader;
using testsupport::ScriptedResponse;

constexpr std::string_view kHost = "open.feishu.cn";
constexpr std::string_view kAppId = "cli_a1b2c3d4e5f60718";
constexpr std::string_view kAppSecret = "s3cr3tAppSecretValue0123456789ab";
constexpr std::string_view kChat = "oc_5ad11d72b830411d72b836c20";
const std::string kCard =
    R"({"config":{"update_multi":true},"header":{"title":{"tag":"plain_text","content":"Trojan ✓"}},"elements":[]})";
const std::string kUpdatedCard =
    R"({"config":{"update_multi":true},"header":{"title":{"tag":"plain_text","content":"Trojan, 3 times"}},"elements":[]})";

// One per process, as the client reads the proxy variables once.
struct Site {
  testsupport::TestCa ca;
  testsupport::FakeOpenPlatform platform{ca, std::string(kHost), std::string(kAppId),
                                         std::string(kAppSecret)};
  testsupport::ConnectProxy proxy{platform.Port()};

  Site() { testsupport::UseProxyInThisProcess(proxy, ca.CertFile()); }
};

Site& TheSite() {
  static Site site;
  return site;
}

class FeishuAppClient : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Server().SetScript({});
    platform_.Server().SetRateLimits({}, {});
    platform_.Server().ClearRecords();
    platform_.SetTokenLife(7200s);
    platform_.RefuseEveryToken(false);
  }

  AppCall Send(TenantToken& token, std::string_view secret = kAppSecret) {
    const FeishuApp app{.host = kHost, .appId = kAppId, .appSecret = secret, .request = request_};
    return SendCard(app, token, kChat, kCard, pacing::Clock::now() + 30s);
  }

  AppCall Update(TenantToken& token, std::string_view messageId) {
    const FeishuApp app{
        .host = kHost, .appId = kAppId, .appSecret = kAppSecret, .request = request_};
    return UpdateCard(app, token, messageId, kUpdatedCard, pacing::Clock::now() + 30s);
  }

  // The targets the platform was asked for, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : platform_.Server().Requests()) {
      targets.push_back(request.method + " " + request.target);
    }
    return targets;
  }

  testsupport::FakeOpenPlatform& platform_ = TheSite().platform;
  const AppRequester request_ = [](const https::SignedRequest& request) {
    return https::PostSigned(request);
  };
};

const std::string kToken = "POST /open-apis/auth/v3/tenant_access_token/internal";
const std::string kCreate = "POST /open-apis/im/v1/messages?receive_id_type=chat_id";

TEST_F(FeishuAppClient, FetchesTheTokenOnceAndSendsTheCardWithIt) {
  TenantToken token;
  const AppCall first = Send(token);
  const AppCall second = Send(token);
  ASSERT_TRUE(first.status.has_value()) << first.status.error().message;
  ASSERT_TRUE(second.status.has_value()) << second.status.error().message;
  EXPECT_EQ(Targets(), (std::vector<std::string>{kToken, kCreate, kCreate}));

  const auto messages = platform_.Messages();
  ASSERT_TRUE(messages.contains(first.messageId));
  EXPECT_NE(first.messageId, second.messageId);
  EXPECT_EQ(messages.at(first.messageId).chatId, kChat);
  EXPECT_EQ(messages.at(first.messageId).content, kCard);

  const auto requests = platform_.Server().Requests();
  EXPECT_EQ(requests[0].body, R"({"app_id":")" + std::string(kAppId) + R"(","app_secret":")" +
                                  std::string(kAppSecret) + R"("})");
  EXPECT_EQ(FindHeader(requests[1].headers, "Authorization"), "Bearer " + token.value);
  EXPECT_EQ(FindHeader(requests[1].headers, "Content-Type"), "application/json; charset=utf-8");
}

TEST_F(FeishuAppClient, UpdatesTheCardInPlace) {
  TenantToken token;
  const AppCall sent = Send(token);
  ASSERT_TRUE(sent.status.has_value()) << sent.status.error().message;
  const AppCall updated = Update(token, sent.messageId);
  ASSERT_TRUE(updated.status.has_value()) << updated.status.error().message;
  EXPECT_EQ(updated.messageId, sent.messageId);
  EXPECT_EQ(Targets().back(), "PATCH /open-apis/im/v1/messages/" + sent.messageId);
  EXPECT_EQ(platform_.Messages().at(sent.messageId).content, kUpdatedCard);
  EXPECT_EQ(platform_.Messages().at(sent.messageId).updates, 1);
}

// A message recalled or too old cannot be updated, and says so by a kind
// of its own; one Feishu does not know is refused like any other request.
TEST_F(FeishuAppClient, AMessageThatCannotBeUpdatedIsGone) {
  enum class Mark { kRecalled, kTooOld, kUnknown };
  struct Case {
    std::string name;
    Mark mark;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"recalled", Mark::kRecalled, kMessageGone},
      {"14 days old", Mark::kTooOld, kMessageGone},
      {"unknown", Mark::kUnknown, kAppRefused},
  };
  TenantToken token;
  for (const Case& c : cases) {
    const AppCall sent = Send(token);
    ASSERT_TRUE(sent.status.has_value()) << sent.status.error().message;
    std::string id = sent.messageId;
    switch (c.mark) {
      case Mark::kRecalled:
        platform_.Recall(id);
        break;
      case Mark::kTooOld:
        platform_.MakeTooOld(id);
        break;
      case Mark::kUnknown:
        id = "om_unknown";
        break;
    }
    const AppCall updated = Update(token, id);
    ASSERT_FALSE(updated.status.has_value()) << c.name;
    EXPECT_EQ(updated.status.error().kind, c.kind)
        << c.name << ": " << updated.status.error().message;
  }
}

TEST_F(FeishuAppClient, FetchesTheTokenAgainShortlyBeforeItExpires) {
  platform_.SetTokenLife(1s);
  TenantToken token;
  ASSERT_TRUE(Send(token).status.has_value());
  const std::string first = token.value;
  // A tenth of its life before expiry, the token is due.
  std::this_thread::sleep_for(950ms);
  ASSERT_TRUE(Send(token).status.has_value());
  EXPECT_NE(token.value, first);
  EXPECT_EQ(Targets(), (std::vector<std::string>{kToken, kCreate, kToken, kCreate}));
}

TEST_F(FeishuAppClient, AnInvalidTokenIsFetchedAgainOnceAndTheCallMadeAgain) {
  TenantToken token;
  ASSERT_TRUE(Send(token).status.has_value());
  platform_.RevokeTokens();
  const AppCall again = Send(token);
  ASSERT_TRUE(again.status.has_value()) << again.status.error().message;
  EXPECT_EQ(Targets(), (std::vector<std::string>{kToken, kCreate, kCreate, kToken, kCreate}));

  // A platform that refuses every token: one fetch more, then the failure.
  platform_.Server().ClearRecords();
  platform_.RefuseEveryToken(true);
  const AppCall refused = Send(token);
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().kind, kAppRefused);
  EXPECT_NE(refused.status.error().message.find("99991663"), std::string::npos);
  EXPECT_EQ(Targets(), (std::vector<std::string>{kCreate, kToken, kCreate}));
  EXPECT_TRUE(token.value.empty());
}

// The platform's rate limit (429) and a chat's (230020) are rate limits,
// with the wait they ask for, for pacing.
TEST_F(FeishuAppClient, RateLimitsAreReportedForPacing) {
  ScriptedResponse chatLimit{
      .status = 400,
      .headers = {{"Retry-After", "1"}},
      .body = R"({"code":230020,"msg":"This operation triggers the frequency limit.","data":{}})"};
  TenantToken token;
  ASSERT_TRUE(Send(token).status.has_value());
  for (const ScriptedResponse& refusal : {testsupport::OpenPlatformRateLimited(), chatLimit}) {
    platform_.Server().SetScript({refusal});
    const AppCall limited = Send(token);
    ASSERT_FALSE(limited.status.has_value());
    EXPECT_EQ(limited.status.error().kind, kAppRateLimited) << limited.status.error().message;
    EXPECT_TRUE(limited.attempt.refusedForRate);
    EXPECT_EQ(limited.attempt.retryAfter, 1s);
  }
  // The token endpoint's rate limit too.
  platform_.Server().SetScript({testsupport::OpenPlatformRateLimited()});
  TenantToken none;
  EXPECT_TRUE(Send(none).attempt.refusedForRate);
}

// Wrong credentials, and answers that echo the secret or the token: no
// failure text shows either.
TEST_F(FeishuAppClient, NoFailureShowsTheSecretOrTheToken) {
  TenantToken token;
  const AppCall wrong = Send(token, "wrongSecretValue987654321");
  ASSERT_FALSE(wrong.status.has_value());
  EXPECT_EQ(wrong.status.error().kind, kAppCredentialsRefused);
  EXPECT_EQ(wrong.status.error().message.find("wrongSecretValue987654321"), std::string::npos)
      << wrong.status.error().message;

  ASSERT_TRUE(Send(token).status.has_value());
  const std::string echo = std::string(kAppSecret) + " " + token.value;
  const std::vector<ScriptedResponse> echoes = {
      {.status = 400, .body = R"({"code":230002,"msg":")" + echo + R"("})"},
      {.status = 502, .body = echo},
      {.status = 200, .body = R"({"code":0,"msg":"ok","tenant_access_token":")" + echo + R"("})"},
  };
  for (const ScriptedResponse& answer : echoes) {
    // The third answers a fetch of the token.
    TenantToken used = &answer == &echoes.back() ? TenantToken{} : token;
    platform_.Server().SetScript({answer});
    const AppCall refused = Send(used);
    ASSERT_FALSE(refused.status.has_value()) << answer.body;
    const std::string& text = refused.status.error().message;
    EXPECT_EQ(text.find(kAppSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(token.value), std::string::npos) << text;
  }
}

}  // namespace
