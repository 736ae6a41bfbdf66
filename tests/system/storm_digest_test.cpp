// Batches of the buffer queue through the built function: the answer names
// exactly the messages whose finding was not delivered, and with
// STORM_DIGEST the findings that reach the threshold share digest cards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Operation;

const testsupport::ScriptedResponse kKeywordsRefused{
    .body = R"({"code":19024,"msg":"Key Words Not Found"})"};

std::string Queued(std::string_view detail) {
  return QueuedNotificationBody(Finding(detail));
}

std::string InstanceFinding(std::string_view type, double severity, std::string_view id) {
  return Queued(R"("type":")" + std::string(type) + R"(","severity":)" + std::to_string(severity) +
                R"(,"id":")" + std::string(id) +
                R"(","resource":{"resourceType":"Instance","instanceDetails":{"instanceId":")" +
                std::string(id) + R"("}})");
}

class StormDigest : public BootstrapTest {
 protected:
  // One batch of `bodies` (messages m0, m1, ...), served with the threshold 4.
  testsupport::RecordedRequest Serve(const std::vector<std::string>& bodies,
                                     const std::vector<std::string>& extra = {},
                                     std::chrono::milliseconds timeout = 180s) {
    auto invocation = testsupport::QueuedPayload("batch", SqsPayload(bodies));
    invocation.timeout = timeout;
    result_ = Run({invocation}, Environment("4", extra));
    auto posts = api_->Posts();
    EXPECT_EQ(posts.size(), 1u) << result_.err;
    return posts.empty() ? testsupport::RecordedRequest{} : posts[0];
  }

  std::vector<nlohmann::json> Cards() const {
    std::vector<nlohmann::json> cards;
    for (const auto& request : webhook_->Requests()) {
      cards.push_back(nlohmann::json::parse(request.body, nullptr, false));
    }
    return cards;
  }

  testsupport::ProcessResult result_;
};

// Without digests each finding is its own card; the answer names the body
// that holds no finding and the card that was refused, nothing else.
TEST_F(StormDigest, TheAnswerNamesExactlyTheFindingsNotDelivered) {
  webhook_->SetScript({{}, kKeywordsRefused});
  const auto answer = Serve({InstanceFinding("A", 8, "i-1"), InstanceFinding("Low", 2, "i-2"),
                             QueuedNotificationBody("not json"), InstanceFinding("B", 7, "i-3"),
                             InstanceFinding("C", 5, "i-4")});
  EXPECT_EQ(answer.operation, Operation::Response);
  EXPECT_EQ(answer.body,
            R"({"batchItemFailures":[{"itemIdentifier":"m2"},{"itemIdentifier":"m3"}]})");
  auto cards = Cards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]["card"]["header"]["title"]["content"], "A");
  EXPECT_EQ(cards[2]["card"]["header"]["title"]["content"], "C");
  auto logged = LogMessages(result_.err);
  EXPECT_THAT(logged, testing::Contains(HasSubstr("Failed to load message: ")));
  EXPECT_THAT(logged,
              testing::Contains(
                  "The batch of 5 messages: 2 findings delivered, 1 dropped, 2 not delivered"));
  EXPECT_THAT(logged,
              testing::Contains(testing::StartsWith(
                  "The finding of SQS message \"m3\" was not delivered and is left to the queue "
                  "(CardRefused: An error occurred while sending a message to the Feishu "
                  "robot, code: 19024")));
}

// A card that cannot wait for the bot's limits within the deadline is named,
// and so is every card after it, which is not tried; those before it stay
// delivered.
TEST_F(StormDigest, CardsThatCannotWaitAreNamedAndTheRestNotTried) {
  const auto answer = Serve({InstanceFinding("A", 8, "i-1"), InstanceFinding("B", 8, "i-2"),
                             InstanceFinding("C", 8, "i-3")},
                            {"WEBHOOK_RATE_LIMIT=1/60"}, 30s);
  EXPECT_EQ(answer.body,
            R"({"batchItemFailures":[{"itemIdentifier":"m1"},{"itemIdentifier":"m2"}]})");
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  auto logged = LogMessages(result_.err);
  EXPECT_THAT(logged, testing::Contains(testing::StartsWith("The card cannot wait")));
  EXPECT_THAT(logged,
              testing::Contains(HasSubstr("\"m2\" was not delivered and is left to the queue "
                                          "(RateLimited: not posted after an earlier card")));
}

// A key the bot refuses (404) fails its card, and the cards after it wait
// for the key to be read again: named, not posted.
TEST_F(StormDigest, ARefusedKeyStopsTheBatch) {
  webhook_->SetScript({{.status = 404}});
  const auto answer = Serve({InstanceFinding("A", 8, "i-1"), InstanceFinding("B", 8, "i-2"),
                             InstanceFinding("C", 8, "i-3")});
  EXPECT_EQ(answer.body, R"({"batchItemFailures":[{"itemIdentifier":"m0"},{"itemIdentifier":"m1"},)"
                         R"({"itemIdentifier":"m2"}]})");
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_EQ(result_.err.find(kKey), std::string::npos);
}

// An answer that lays the refusal on the bot, not the card (gone, barred,
// broken, its IP allow-list), holds for every card: the batch stops at it,
// and the cards after it are named, not posted.
TEST_F(StormDigest, ABotThatRefusesEveryCardStopsTheBatch) {
  const testsupport::ScriptedResponse answers[] = {
      {.status = 410},
      {.status = 403},
      {.status = 503},
      {.body = R"({"code":19022,"msg":"ip not allowed"})"}};
  for (const auto& refusal : answers) {
    SCOPED_TRACE(refusal.status);
    SetUp();
    webhook_->SetScript({refusal, {}, {}});
    const auto answer = Serve({InstanceFinding("A", 8, "i-1"), InstanceFinding("B", 8, "i-2"),
                               InstanceFinding("C", 8, "i-3")});
    EXPECT_EQ(answer.body,
              R"({"batchItemFailures":[{"itemIdentifier":"m0"},{"itemIdentifier":"m1"},)"
              R"({"itemIdentifier":"m2"}]})");
    EXPECT_EQ(webhook_->Requests().size(), 1u);
    EXPECT_THAT(LogMessages(result_.err),
                testing::Contains(HasSubstr("\"m2\" was not delivered and is left to the queue "
                                            "(CardRefused: not posted after an earlier card")));
  }
}

// N or more findings that reach the threshold: one digest, highest first,
// its header counting them; fewer: a card each, as without digests.
TEST_F(StormDigest, FindingsOfABatchShareADigestCard) {
  const std::vector<std::string> batch = {
      InstanceFinding("Medium", 5, "i-1"), InstanceFinding("Low", 2, "i-2"),
      Queued(R"("type":"Bucket","severity":8,"id":"f3","resource":{"resourceType":"S3Bucket",)"
             R"("s3BucketDetails":[{"name":"logs"}]},"service":{"count":4})"),
      InstanceFinding("High", 7, "i-4")};
  const auto answer = Serve(batch, {"STORM_DIGEST=3", "CARD_DETAILS=on"});
  EXPECT_EQ(answer.body, R"({"batchItemFailures":[]})");
  auto cards = Cards();
  ASSERT_EQ(cards.size(), 1u);
  const auto& card = cards[0]["card"];
  EXPECT_EQ(card["header"]["title"]["content"], "3 GuardDuty findings");
  EXPECT_EQ(card["header"]["template"], "red");
  ASSERT_EQ(card["elements"].size(), 3u);
  const std::string link =
      "[Console](https://console.aws.amazon.com/guardduty/home?region=us-east-1"
      "#/findings?search=id%3D";
  EXPECT_EQ(card["elements"][0]["text"]["content"],
            "**High 8** · Bucket\nAccount 123456789012 · us-east-1 · S3Bucket (Bucket: logs) · "
            "Count 4 · " +
                link + "f3)\n");
  EXPECT_EQ(
      card["elements"][1]["text"]["content"],
      "**High 7** · High\nAccount 123456789012 · us-east-1 · Instance (i-4) · " + link + "i-4)\n");
  EXPECT_THAT(card["elements"][2]["text"]["content"].get<std::string>(),
              testing::StartsWith("**Medium 5** · Medium\n"));
  EXPECT_THAT(LogMessages(result_.err),
              testing::Contains("The digest card of 3 findings has been delivered"));

  SetUp();
  Serve({batch[0], batch[1], batch[3]}, {"STORM_DIGEST=3"});
  cards = Cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["card"]["header"]["title"]["content"], "Medium");
  EXPECT_EQ(cards[1]["card"]["header"]["title"]["content"], "High");
}

// Past 18 KB as posted (signed here), the entries go on in a further digest
// of the same batch; a refused digest names all its findings and only them.
TEST_F(StormDigest, SplitPastTheBoundAndRefusedDigestsNamed) {
  std::vector<std::string> batch;
  const std::string hostile(256, '<');
  for (int i = 0; i < 10; ++i) {
    batch.push_back(Queued(R"("type":")" + hostile + R"(","severity":)" +
                           std::to_string(8 - i % 3) + R"(,"accountId":")" + hostile +
                           R"(","resource":{"resourceType":")" + hostile + R"("})"));
  }
  webhook_->SetScript({kKeywordsRefused});
  const auto answer = Serve(batch, {"STORM_DIGEST=2", "WEBHOOK_SECRET=s3cret"});
  auto requests = webhook_->Requests();
  ASSERT_GE(requests.size(), 2u) << answer.body;
  std::size_t entries = 0;
  for (std::size_t part = 0; part < requests.size(); ++part) {
    EXPECT_LE(requests[part].body.size(), std::size_t{18} * 1024) << part;
    auto card = nlohmann::json::parse(requests[part].body, nullptr, false);
    EXPECT_TRUE(card.contains("sign"));
    const std::size_t count = card["card"]["elements"].size();
    entries += count;
    EXPECT_EQ(card["card"]["header"]["title"]["content"],
              std::to_string(count) + " GuardDuty findings (" + std::to_string(part + 1) + " of " +
                  std::to_string(requests.size()) + ")");
  }
  EXPECT_EQ(entries, batch.size());
  // The first card holds the severity 8 findings (m0, m3, m6, m9) first.
  auto first = nlohmann::json::parse(requests[0].body, nullptr, false);
  const std::size_t refused = first["card"]["elements"].size();
  const std::vector<std::string> order = {"m0", "m3", "m6", "m9", "m1",
                                          "m4", "m7", "m2", "m5", "m8"};
  // Named in the order the batch gave them.
  auto named = nlohmann::json::parse(answer.body, nullptr, false)["batchItemFailures"];
  ASSERT_EQ(named.size(), refused);
  std::vector<std::string> ids;
  for (const auto& item : named) ids.push_back(item["itemIdentifier"]);
  std::vector<std::string> want(order.begin(), order.begin() + static_cast<long>(refused));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// STORM_DIGEST out of its forms fails the invocation, as a configuration
// does, dropped findings too; off, empty and a number from 2 serve it.
TEST_F(StormDigest, SettingValues) {
  const std::pair<std::string, bool> cases[] = {
      {"STORM_DIGEST=off", true},  {"STORM_DIGEST=", true},   {"STORM_DIGEST=2", true},
      {"STORM_DIGEST=1", false},   {"STORM_DIGEST=0", false}, {"STORM_DIGEST= 3", false},
      {"STORM_DIGEST=many", false}};
  for (const auto& [setting, serves] : cases) {
    SetUp();
    const auto answer = Serve({InstanceFinding("Low", 2, "i-1")}, {setting});
    EXPECT_EQ(answer.operation, serves ? Operation::Response : Operation::Error) << setting;
    if (!serves) {
      EXPECT_THAT(answer.body, HasSubstr(R"("errorType":"ConfigError")")) << setting;
      EXPECT_THAT(answer.body, HasSubstr(R"(is not off or a whole number from 2)")) << setting;
    }
  }
}

}  // namespace
}  // namespace systemtest
