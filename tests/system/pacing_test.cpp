// The built function paces its cards to the bot's rate limits: a burst
// through one process against a webhook that enforces sliding windows, the
// refusals of another sender waited out, the invocation's deadline, and
// WEBHOOK_RATE_LIMIT's forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::Operation;
using testsupport::QueuedInvocation;
using testsupport::ScriptedResponse;

const char kSent[] = "The message has been successfully sent to the Feishu robot";
const ScriptedResponse kFrequencyLimited{
    .body = R"({"code":11232,"msg":"frequency limited psm[lark.oapi.robot]"})"};

std::string Severity(int severity) {
  return SnsPayload(Finding(R"("type":"T","resource":{"resourceType":"S3Bucket"},"severity":)" +
                            std::to_string(severity)));
}

std::vector<QueuedInvocation> Burst(int count, int severity = 8) {
  std::vector<QueuedInvocation> invocations;
  for (int i = 0; i < count; ++i) {
    QueuedInvocation invocation;
    invocation.requestId = "card-" + std::to_string(i);
    invocation.payload = Severity(severity);
    invocations.push_back(invocation);
  }
  return invocations;
}

std::chrono::steady_clock::duration Spread(const std::vector<testsupport::WebhookRequest>& all) {
  return all.back().at - all.front().at;
}

class Pacing : public BootstrapTest {
 protected:
  void ExpectEveryInvocationSucceeded(std::size_t count) const {
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), count);
    for (const auto& post : posts) EXPECT_EQ(post.operation, Operation::Response) << post.body;
  }
};

// 8 cards through windows of 3 in 1 s and 5 in 3 s: cards 1-3 at once, 4
// and 5 a second later, 6-8 three seconds after the first. The webhook,
// enforcing the same windows, refuses none of them.
TEST_F(Pacing, BurstIsPacedToEveryWindow) {
  webhook_->SetRateLimits({{3, 1000ms}, {5, 3000ms}}, kFrequencyLimited);
  auto result = Run(Burst(8), Environment("1", {"WEBHOOK_RATE_LIMIT=3/1,5/3"}));
  ExpectEveryInvocationSucceeded(8);
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& request : requests) EXPECT_FALSE(request.refusedForRate);
  EXPECT_GE(Spread(requests), 3s);
  EXPECT_LT(Spread(requests), 5s);  // not much longer than the windows allow
  EXPECT_GE(requests[3].at - requests[0].at, 1s);
  auto messages = LogMessages(result.err);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kSent), 8);
  // Card 6 waited about two seconds for the second window.
  EXPECT_THAT(messages, Contains(testing::MatchesRegex(
                            "The card waited [12]\\.[0-9] s for the Feishu robot's rate limit "
                            "\\(5 posts in 3 s\\)")));
}

// Another sender used the bot: its refusals are waited out (1 s, then 2 s;
// or as long as Retry-After says) and the same card is posted again.
TEST_F(Pacing, RefusalsAreWaitedOutAndTheCardPostedAgain) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> refusals;
    std::chrono::seconds least;
    std::string waited;
  };
  const Case cases[] = {
      {"code_11232_twice",
       {kFrequencyLimited, kFrequencyLimited},
       3s,
       "The card waited 3.0 s for the Feishu robot's rate limit (refused for rate: code 11232)"},
      {"429_with_retry_after",
       {{.status = 429, .headers = {{"Retry-After", "2"}}}},
       2s,
       "The card waited 2.0 s for the Feishu robot's rate limit (refused for rate: status code "
       "429)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    webhook_->SetScript(c.refusals);
    auto result = Run(Burst(1), Environment("1"));
    ExpectEveryInvocationSucceeded(1);
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), c.refusals.size() + 1);
    EXPECT_GE(Spread(requests), c.least);
    EXPECT_LT(Spread(requests), c.least + 2s);
    for (const auto& request : requests) EXPECT_EQ(request.body, requests[0].body);
    // Each refusal, then the delivery, then how long the card waited.
    auto messages = LogMessages(result.err);
    ASSERT_EQ(messages.size(), c.refusals.size() + 2) << result.err;
    EXPECT_EQ(messages[c.refusals.size()], kSent);
    EXPECT_EQ(messages.back(), c.waited);
  }
}

// A wait that would leave a typical exchange no room before the deadline
// is not begun: the invocation fails at once, and Lambda keeps the finding.
TEST_F(Pacing, WaitThatPassesTheDeadlineFailsAtOnce) {
  auto invocations = Burst(2);
  invocations[1].deadlineMs = DeadlineIn(25s);  // less than the 30 s wait
  const auto start = std::chrono::steady_clock::now();
  auto result = Run(invocations, Environment("1", {"WEBHOOK_RATE_LIMIT=1/30"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  auto messages = LogMessages(result.err);
  ASSERT_EQ(messages.size(), 3u) << result.err;
  EXPECT_EQ(messages[0], kSent);
  EXPECT_THAT(messages[1],
              testing::MatchesRegex("The card cannot wait (29|30)\\.[0-9] s \\(1 post in 30 s\\) "
                                    "for the Feishu robot's rate limit within the invocation's "
                                    "deadline; it is left to Lambda's retries"));
  EXPECT_THAT(messages[2], HasSubstr(R"("errorType":"RateLimited")"));
  EXPECT_THAT(messages[2], HasSubstr("the Feishu robot is rate-limited (no time to wait "));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].operation, Operation::Error);
  EXPECT_EQ(posts[1].body, messages[2]);

  // A refusal that asks for longer than any deadline (here far beyond the
  // clock's range in nanoseconds) is not waited out either.
  SetUp();
  webhook_->SetScript({{.status = 429, .headers = {{"Retry-After", "99999999999"}}}});
  invocations = Burst(1);
  invocations[0].deadlineMs = DeadlineIn(180s);
  result = Run(invocations, Environment("1"));
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_THAT(LogMessages(result.err),
              Contains("The card cannot wait 86400.0 s (refused for rate: status code 429) for the "
                       "Feishu robot's rate limit within the invocation's deadline; it is left to "
                       "Lambda's retries"));
  EXPECT_EQ(api_->Posts().at(0).operation, Operation::Error);
}

// A finding below the threshold posts nothing and so waits for nothing;
// with "off" nothing waits either.
TEST_F(Pacing, DroppedFindingsAndOffNeverWait) {
  auto invocations = Burst(1);
  for (auto& dropped : Burst(3, 2)) invocations.push_back(dropped);
  const auto start = std::chrono::steady_clock::now();
  Run(invocations, Environment("4", {"WEBHOOK_RATE_LIMIT=1/30"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ExpectEveryInvocationSucceeded(4);
  EXPECT_EQ(webhook_->Requests().size(), 1u);

  for (const char* off : {"off", "OFF"}) {
    SCOPED_TRACE(off);
    SetUp();
    Run(Burst(4), Environment("1", {std::string("WEBHOOK_RATE_LIMIT=") + off}));
    ExpectEveryInvocationSucceeded(4);
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_LT(Spread(requests), 1s);
  }
}

// A malformed value fails every invocation, dropped findings too, with
// nothing sent; it is checked after WEBHOOK_HOST.
TEST_F(Pacing, MalformedRateLimitIsAConfigError) {
  for (const char* value :
       {"5", "5/", "/1", "0/1", "5/0", "5/-1", "-5/1", "5/1,", ",5/1", "5/1;100/60", "5/1e3",
        "five/1", "5/1.", "5/.5", "5/86401", "10000000/1", "on"}) {
    SCOPED_TRACE(value);
    SetUp();
    auto result = Run(Burst(2, 2), Environment("4", {std::string("WEBHOOK_RATE_LIMIT=") + value}));
    EXPECT_TRUE(webhook_->Requests().empty());
    const std::string record = std::string(R"({"errorMessage":"WEBHOOK_RATE_LIMIT: \")") + value +
                               R"(\" is not off or COUNT/SECONDS[,COUNT/SECONDS...] such as )"
                               R"(5/1,100/60","errorType":"ConfigError"})";
    EXPECT_THAT(LogMessages(result.err), ElementsAre(record, record));
  }
  // The host is checked first.
  SetUp();
  auto result = Run(Burst(1), Environment("1", {"WEBHOOK_RATE_LIMIT=x", "WEBHOOK_HOST=x"}));
  EXPECT_THAT(result.err, HasSubstr("WEBHOOK_HOST"));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("WEBHOOK_RATE_LIMIT")));
}

// Spaces around a window, fractions of a second and an empty value (the
// default windows) are accepted.
TEST_F(Pacing, WellFormedRateLimitsAreAccepted) {
  for (const char* value : {"", " 5/1 , 100/60 ", "2/0.5", "1/0.001,100/60"}) {
    SCOPED_TRACE(value);
    SetUp();
    Run(Burst(2), Environment("1", {std::string("WEBHOOK_RATE_LIMIT=") + value}));
    ExpectEveryInvocationSucceeded(2);
    EXPECT_EQ(webhook_->Requests().size(), 2u);
  }
}

}  // namespace
}  // namespace systemtest
