// Delivery by an app bot through the built function: the fake open
// platform over TLS at open.feishu.cn, reached through the CONNECT proxy,
// takes the same card the webhook would, sent with the tenant token the
// process keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/system/app_bot_fixture.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testsupport::Operation;

// The card the webhook gets, and the same card sent by the app bot twice
// with one token: the process keeps it from one invocation to the next.
TEST_F(AppBot, SendsTheWebhooksCardWithTheTokenOfTheFirstCard) {
  const std::string finding = SnsPayload(WithSeverity(8));
  const std::vector<std::string> extra = {"CARD_DETAILS=on", "MENTION=ou_a", "MENTION_LEVEL=7"};
  proxy_->Route("open.feishu.cn", webhook_->Port());
  Run({Queued("webhook", finding)}, Environment("1", extra));
  proxy_->Route("open.feishu.cn", platform_->Port());
  const auto hooked = webhook_->Requests();
  ASSERT_EQ(hooked.size(), 1u);
  const std::string prefix = R"({"msg_type":"interactive","card":)";
  ASSERT_TRUE(hooked[0].body.starts_with(prefix));
  const std::string card =
      hooked[0].body.substr(prefix.size(), hooked[0].body.size() - 1 - prefix.size());

  const auto result =
      Run({Queued("first", finding), Queued("second", finding)}, AppEnvironment("1", extra));
  EXPECT_EQ(platform_->TokensIssued(), 1);
  EXPECT_EQ(Contents(), std::vector<std::string>(2, card));
  EXPECT_EQ(LogMessages(result.err), std::vector<std::string>(2, kSent));
  const auto posts = api_->Posts();  // the webhook's run's first
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& post : posts) EXPECT_EQ(post.operation, Operation::Response);
  ExpectNoSecretShown(result);
}

TEST_F(AppBot, ABatchOfAStormIsSentAsADigest) {
  std::vector<std::string> bodies;
  for (const char* id : {"f-1", "f-2", "f-3"}) {
    bodies.push_back(QueuedNotificationBody(WithSeverity(8, id)));
  }
  auto invocation = testsupport::QueuedPayload("batch", SqsPayload(bodies));
  const auto result = Run({invocation}, AppEnvironment("4", {"STORM_DIGEST=3"}));
  const auto contents = Contents();
  ASSERT_EQ(contents.size(), 1u) << result.err;
  for (const char* id : {"f-1", "f-2", "f-3"}) EXPECT_THAT(contents[0], HasSubstr(id));
  EXPECT_THAT(LogMessages(result.err),
              Contains("The digest card of 3 findings has been delivered"));
  ASSERT_EQ(api_->Posts().size(), 1u);
  EXPECT_EQ(api_->Posts()[0].body, R"({"batchItemFailures":[]})");
}

TEST_F(AppBot, ACardThatMentionsEveryoneRefusedIsSentAgainWithoutIt) {
  platform_->ForbidMentionOfEveryone(true);
  const auto result =
      Run({Queued("all", SnsPayload(WithSeverity(8)))}, AppEnvironment("1", {"MENTION=all"}));
  const auto contents = Contents();
  ASSERT_EQ(contents.size(), 1u) << result.err;
  EXPECT_THAT(contents[0], Not(HasSubstr("at id=all")));
  EXPECT_THAT(LogMessages(result.err),
              testing::ElementsAre(
                  HasSubstr("the Feishu open platform refused it (status 400, code 230099"),
                  HasSubstr("The card that mentions everyone was refused (code 230099)"), kSent));
}

// A refusal for rate, here of the second card within the second, is
// waited out and the card sent again.
TEST_F(AppBot, ARateLimitIsWaitedOut) {
  platform_->Server().SetRateLimits({{.count = 2, .span = 1000ms}},
                                    testsupport::OpenPlatformRateLimited());
  const std::string finding = SnsPayload(WithSeverity(8));
  const auto result =
      Run({Queued("first", finding), Queued("second", finding)}, AppEnvironment("1"));
  EXPECT_EQ(Contents().size(), 2u) << result.err;
  EXPECT_THAT(LogMessages(result.err),
              Contains(HasSubstr("the Feishu open platform is rate-limited (status 429, code "
                                 "99991400")));
  for (const auto& post : api_->Posts()) EXPECT_EQ(post.operation, Operation::Response);
}

TEST_F(AppBot, CredentialsRefusedFailTheInvocationWithoutShowingTheSecret) {
  auto env = AppEnvironment("1");
  std::erase(env, std::string("FEISHU_APP_SECRET=") + kAppSecret);
  const std::string wrong = "wr0ngAppSecretValue0123456789abcd";
  env.push_back("FEISHU_APP_SECRET=" + wrong);
  const auto result = Run({Queued("refused", SnsPayload(WithSeverity(8)))}, env);
  EXPECT_TRUE(Contents().empty());
  EXPECT_THAT(LogMessages(result.err),
              Contains(HasSubstr("the Feishu open platform gave no tenant access token for app " +
                                 std::string(kAppId) + " (status 400, code 10014")));
  const auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, Operation::Error);
  for (const std::string& text : {result.out, result.err, posts[0].body}) {
    EXPECT_THAT(text, Not(HasSubstr(wrong)));
  }
}

TEST_F(AppBot, TheAppsCredentialsComeFromTheSecret) {
  secrets_->SetScript({SecretValueAnswer(R"({"APP_ID":")" + std::string(kAppId) +
                                         R"(","APP_SECRET":")" + kAppSecret + R"("})")});
  auto env = SecretsEnvironment("1", {std::string("FEISHU_CHAT_ID=") + kChat});
  const auto result = Run({Queued("stored", SnsPayload(WithSeverity(8)))}, env);
  EXPECT_EQ(Contents().size(), 1u) << result.err;
  EXPECT_EQ(secrets_->Requests().size(), 1u);
  ExpectNoSecretShown(result);
}

// Exactly one bot, or a ConfigError that names the variables and quotes
// no secret.
TEST_F(AppBot, AnythingButOneBotIsAConfigError) {
  const std::string app = std::string("FEISHU_APP_SECRET=") + kAppSecret;
  struct Case {
    const char* name;
    std::vector<std::string> env;  // beside the Runtime API's and ALERT_LEVEL
    std::string message;
  };
  const Case cases[] = {
      {"both",
       {std::string("WEBHOOK_KEY=") + kKey, std::string("FEISHU_APP_ID=") + kAppId, app,
        std::string("FEISHU_CHAT_ID=") + kChat},
       "WEBHOOK_KEY configure a custom bot's webhook and FEISHU_APP_ID, FEISHU_APP_SECRET and "
       "FEISHU_CHAT_ID an app bot: set the variables of one of them only"},
      {"signed_webhook_and_chat",
       {std::string("WEBHOOK_KEY=") + kKey, "WEBHOOK_SECRET=s3cret",
        std::string("FEISHU_CHAT_ID=") + kChat},
       "WEBHOOK_KEY and WEBHOOK_SECRET configure a custom bot's webhook and FEISHU_CHAT_ID an app "
       "bot: set the variables of one of them only"},
      {"no_chat",
       {std::string("FEISHU_APP_ID=") + kAppId, app},
       "an app bot needs FEISHU_APP_ID, FEISHU_APP_SECRET (or WEBHOOK_SECRETS_ID) and "
       "FEISHU_CHAT_ID: FEISHU_CHAT_ID unset or empty"},
      {"no_credentials",
       {std::string("FEISHU_CHAT_ID=") + kChat},
       "an app bot needs FEISHU_APP_ID, FEISHU_APP_SECRET (or WEBHOOK_SECRETS_ID) and "
       "FEISHU_CHAT_ID: FEISHU_APP_ID and FEISHU_APP_SECRET unset or empty"},
      {"not_a_group",
       {std::string("FEISHU_APP_ID=") + kAppId, app, "FEISHU_CHAT_ID=ou_someone"},
       R"(FEISHU_CHAT_ID: \"ou_someone\" is not a group's chat ID (oc_…))"},
      {"secret_beside_the_secrets_id",
       {app, "WEBHOOK_SECRETS_ID=feishu-bot", std::string("FEISHU_CHAT_ID=") + kChat},
       "WEBHOOK_SECRETS_ID is set: FEISHU_APP_ID and FEISHU_APP_SECRET must then be unset or "
       "empty, as the secret holds them as APP_ID and APP_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto env = Environment("1", c.env);
    std::erase(env, std::string("WEBHOOK_KEY=") + kKey);
    if (c.env.front().starts_with("WEBHOOK_KEY=")) env.push_back(c.env.front());
    const auto result = Run({Queued("config", SnsPayload(WithSeverity(8)))}, env);
    const auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body,
              R"({"errorMessage":")" + c.message + R"(","errorType":"ConfigError"})");
    EXPECT_TRUE(Contents().empty());
    for (const std::string& text : {result.out, result.err, posts[0].body}) {
      EXPECT_THAT(text, Not(HasSubstr(kAppSecret)));
      EXPECT_THAT(text, Not(HasSubstr(kKey)));
    }
  }
}

}  // namespace
}  // namespace systemtest
