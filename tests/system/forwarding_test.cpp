// Forwarding's decisions in process: every card goes to a poster that
// answers from a script and keeps what it was sent, so that what becomes
// of each finding (a batch stopped by a cause beside its cards, a digest's
// findings sharing one card, the card posted again without its mention of
// everyone, the cards the deadline leaves untried) is seen beside the
// requests that led to it. The process tests hold the same roads to the
// real webhook's protocol; these hold the decisions to every answer.
#include "lib/Forwarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/CardOutcome.h"
#include "lib/Configuration.h"
#include "platform/https/https_client.h"
#include "platform/lambda/events.h"

namespace {

using namespace std::chrono_literals;
using Answer = platform::Result<https::Response>;

https::Response Response(long status, std::string body = "") {
  https::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Answer Status(long status) {
  return Response(status);
}

// A 200 whose body holds Feishu's code: 0 shows the card.
Answer Code(int code) {
  return Response(200, R"({"code":)" + std::to_string(code) + R"(,"msg":"scripted"})");
}

Answer Shown() {
  return Code(0);
}

Answer NoAnswer() {
  return platform::Fail("PostError", "Couldn't connect to server");
}

// The post turned into a GET by a redirect, which the final 200 answered.
Answer RedirectedToGet() {
  https::Response response = Response(200);
  response.postTurnedIntoGetBy = 302;
  return response;
}

Answer RateLimitedFor(std::chrono::seconds retryAfter) {
  https::Response response = Response(429);
  response.retryAfter = retryAfter;
  return response;
}

// Answers each post with the next scripted answer, and keeps its body.
struct ScriptedWebhook {
  std::vector<Answer> answers;
  std::vector<std::string> bodies{};

  WebhookPoster Poster() {
    return [this](const https::Request& request) -> Answer {
      bodies.emplace_back(request.body);
      if (bodies.size() > answers.size()) return NoAnswer();
      return answers[bodies.size() - 1];
    };
  }
};

lambda::SNSEventRecord Notification(std::string message) {
  lambda::SNSEventRecord record;
  record.SNS.Message = std::move(message);
  return record;
}

// A finding whose type names it, so that its card shows which it is.
lambda::SNSEventRecord Finding(const std::string& type, double severity) {
  return Notification(
      R"({"detail-type":"GuardDuty Finding","time":"2024-04-23T03:19:40Z","account":"123456789012",)"
      R"("region":"us-east-1","detail":{"type":")" +
      type + R"(","severity":)" + std::to_string(severity) +
      R"(,"resource":{"resourceType":"S3Bucket"}}})");
}

std::int64_t DeadlineIn(std::chrono::milliseconds left) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now + left).count();
}

std::vector<const lambda::SNSEventRecord*> Pointers(
    const std::vector<lambda::SNSEventRecord>& all) {
  std::vector<const lambda::SNSEventRecord*> records;
  for (const lambda::SNSEventRecord& record : all) records.push_back(&record);
  return records;
}

struct Fate {
  CardOutcome::Fate fate;
  CardOutcome::Cause cause;
  bool operator==(const Fate&) const = default;
};

void PrintTo(const Fate& fate, std::ostream* out) {
  *out << "{fate " << fate.fate << ", cause " << fate.cause << "}";
}

std::vector<Fate> FatesOf(const std::vector<CardOutcome>& outcomes) {
  std::vector<Fate> fates;
  for (const CardOutcome& outcome : outcomes) fates.push_back({outcome.fate, outcome.cause});
  return fates;
}

// The configuration as the function reads it from its environment: a key
// from the environment, no signing secret, no rate limits to wait for.
class Forwarding : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"WEBHOOK_HOST", "WEBHOOK_SECRET", "WEBHOOK_SECRETS_ID", "UNDELIVERED_QUEUE_URL",
          "CARD_DETAILS", "MENTION", "MENTION_LEVEL", "STORM_DIGEST"}) {
      unsetenv(name);
    }
    Set("WEBHOOK_KEY", "scripted-key");
    Set("ALERT_LEVEL", "4");
    Set("WEBHOOK_RATE_LIMIT", "off");
  }

  static void Set(const char* name, const char* value) { setenv(name, value, 1); }

  static Configuration Config() { return ReadConfiguration(); }
};

constexpr Fate kDelivered{CardOutcome::kDelivered, CardOutcome::kNoCause};
constexpr Fate kDropped{CardOutcome::kDropped, CardOutcome::kNoCause};
constexpr Fate kUndecodable{CardOutcome::kFailed, CardOutcome::kUndecodable};
constexpr Fate kAfterEarlier{CardOutcome::kUntried, CardOutcome::kEarlierCard};

struct BatchCase {
  const char* name;
  std::vector<Answer> answers;
  std::vector<Fate> posted;  // of the three findings above the threshold
  std::size_t posts;
  std::chrono::milliseconds deadline = 60s;
};

// Three findings to post, one below the threshold and one that does not
// decode: the last two never reach the webhook, whatever it answers.
TEST_F(Forwarding, EachAnswerDecidesTheCardsOfABatchAfterIt) {
  const std::vector<BatchCase> cases = {
      {"AllShown", {Shown(), Shown(), Shown()}, {kDelivered, kDelivered, kDelivered}, 3},
      {"ARefusalCodeFailsOnlyItsCard",
       {Code(9499), Shown(), Shown()},
       {{CardOutcome::kFailed, CardOutcome::kCardCode}, kDelivered, kDelivered},
       3},
      {"ARefusingStatusFailsOnlyItsCard",
       {Shown(), Status(400), Shown()},
       {kDelivered, {CardOutcome::kFailed, CardOutcome::kCardRefused}, kDelivered},
       3},
      {"AnotherSuccessStatusShowsIt",
       {Status(204), Shown(), Shown()},
       {kDelivered, kDelivered, kDelivered},
       3},
      {"ABotThatRefusesEveryCardStopsTheBatch",
       {Status(403)},
       {{CardOutcome::kBlocked, CardOutcome::kBotRefusal}, kAfterEarlier, kAfterEarlier},
       1},
      {"ABrokenBotStopsTheBatch",
       {Shown(), Status(502)},
       {kDelivered, {CardOutcome::kBlocked, CardOutcome::kBotRefusal}, kAfterEarlier},
       2},
      {"AnUnknownKeyStopsTheBatch",
       {Shown(), Status(404)},
       {kDelivered, {CardOutcome::kBlocked, CardOutcome::kKeyRefused}, kAfterEarlier},
       2},
      {"ARefusedSignatureStopsTheBatch",
       {Code(19021)},
       {{CardOutcome::kBlocked, CardOutcome::kKeyRefused}, kAfterEarlier, kAfterEarlier},
       1},
      {"ARefusedAddressStopsTheBatch",
       {Code(19022)},
       {{CardOutcome::kBlocked, CardOutcome::kBotRefusal}, kAfterEarlier, kAfterEarlier},
       1},
      {"APostTurnedIntoAGetStopsTheBatch",
       {RedirectedToGet()},
       {{CardOutcome::kBlocked, CardOutcome::kBotRefusal}, kAfterEarlier, kAfterEarlier},
       1},
      {"NoAnswerStopsTheBatch",
       {Shown(), NoAnswer()},
       {kDelivered, {CardOutcome::kBlocked, CardOutcome::kNoAnswer}, kAfterEarlier},
       2},
      {"ARateLimitPastTheDeadlineStopsTheBatch",
       {RateLimitedFor(3600s)},
       {{CardOutcome::kBlocked, CardOutcome::kRateLimited}, kAfterEarlier, kAfterEarlier},
       1},
      {"ANearDeadlineLeavesAllButTheFirstUntried",
       {Shown(), Shown(), Shown()},
       {kDelivered,
        {CardOutcome::kUntried, CardOutcome::kDeadline},
        {CardOutcome::kUntried, CardOutcome::kDeadline}},
       1,
       500ms},
  };
  const std::vector<lambda::SNSEventRecord> records = {Finding("First", 8), Finding("Second", 8),
                                                       Finding("Third", 5), Finding("Low", 2),
                                                       Notification("not json")};
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWebhook webhook{c.answers};
    auto outcomes =
        ForwardFindings(Pointers(records), Config(), DeadlineIn(c.deadline), webhook.Poster());
    ASSERT_TRUE(outcomes) << outcomes.error().message;
    std::vector<Fate> expected = c.posted;
    expected.insert(expected.end(), {kDropped, kUndecodable});
    EXPECT_EQ(FatesOf(*outcomes), expected);
    EXPECT_EQ(webhook.bodies.size(), c.posts);
    for (const CardOutcome& outcome : *outcomes) {
      // Every finding not delivered nor dropped fails the invocation, and
      // the cards left after a blocked one say what blocked it.
      const bool succeeds =
          outcome.fate == CardOutcome::kDelivered || outcome.fate == CardOutcome::kDropped;
      EXPECT_EQ(outcome.status.has_value(), succeeds);
      if (outcome.cause == CardOutcome::kEarlierCard) {
        EXPECT_TRUE(outcome.why.starts_with("not posted after an earlier card: ")) << outcome.why;
      }
    }
  }
}

// A digest card's answer is its findings' fate, every one of them; a card
// blocked stops the digest cards after it. So many findings that they take
// several cards: each finding's type shows in the one card that lists it.
TEST_F(Forwarding, TheFindingsOfADigestShareWhatBecameOfItsCard) {
  Set("STORM_DIGEST", "2");
  std::vector<lambda::SNSEventRecord> records;
  for (int i = 0; i < 300; ++i) {
    records.push_back(Finding("Recon:EC2/Scripted-" + std::to_string(i) + "-", 8));
  }
  ScriptedWebhook webhook{{Shown(), Status(403)}};
  auto outcomes = ForwardFindings(Pointers(records), Config(), DeadlineIn(60s), webhook.Poster());
  ASSERT_TRUE(outcomes) << outcomes.error().message;
  ASSERT_EQ(webhook.bodies.size(), 2u);
  std::vector<int> byFate(5);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CardOutcome& outcome = (*outcomes)[i];
    ++byFate[outcome.fate];
    const std::string type = "Scripted-" + std::to_string(i) + "-";
    const bool inFirst = webhook.bodies[0].find(type) != std::string::npos;
    const bool inSecond = webhook.bodies[1].find(type) != std::string::npos;
    switch (outcome.fate) {
      case CardOutcome::kDelivered:
        EXPECT_TRUE(inFirst && !inSecond) << type;
        break;
      case CardOutcome::kBlocked:
        EXPECT_EQ(outcome.cause, CardOutcome::kBotRefusal);
        EXPECT_TRUE(inSecond && !inFirst) << type;
        break;
      case CardOutcome::kUntried:
        EXPECT_EQ(outcome.cause, CardOutcome::kEarlierCard);
        EXPECT_FALSE(inFirst || inSecond) << type;
        break;
      default:
        ADD_FAILURE() << type << ": fate " << outcome.fate;
    }
  }
  EXPECT_GT(byFate[CardOutcome::kDelivered], 1);
  EXPECT_GT(byFate[CardOutcome::kBlocked], 1);
  EXPECT_GT(byFate[CardOutcome::kUntried], 1);
}

struct MentionCase {
  const char* name;
  double severity;  // the mention's level is 7
  std::vector<Answer> answers;
  Fate fate;
  std::size_t posts;
};

// A card that mentions everyone and is refused by a code is posted once
// more without the mention; a refusal of any other kind is not, nor a card
// that has no mention to leave out.
TEST_F(Forwarding, ACardRefusedByACodeGoesAgainWithoutItsMentionOfEveryone) {
  const Fate refusedByCode{CardOutcome::kFailed, CardOutcome::kCardCode};
  const std::vector<MentionCase> cases = {
      {"ShownWithout", 8, {Code(9499), Shown()}, kDelivered, 2},
      {"RefusedWithout", 8, {Code(9499), Code(9499)}, refusedByCode, 2},
      {"RefusedByStatus", 8, {Status(400)}, {CardOutcome::kFailed, CardOutcome::kCardRefused}, 1},
      {"RefusedByTheBot", 8, {Code(19022)}, {CardOutcome::kBlocked, CardOutcome::kBotRefusal}, 1},
      {"ShownWith", 8, {Shown()}, kDelivered, 1},
      {"BelowTheLevel", 5, {Code(9499), Shown()}, refusedByCode, 1},
  };
  Set("MENTION", "all");
  for (const MentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const lambda::SNSEvent event{.Records = {Finding("Recon:EC2/PortProbe", c.severity)}};
    ScriptedWebhook webhook{c.answers};
    const CardOutcome outcome = ForwardFinding(event, Config(), DeadlineIn(60s), webhook.Poster());
    EXPECT_EQ((Fate{outcome.fate, outcome.cause}), c.fate);
    ASSERT_EQ(webhook.bodies.size(), c.posts);
    // The card's JSON text escapes the mention's angle brackets.
    const std::string mention = R"(\u003cat id=all\u003e)";
    EXPECT_EQ(webhook.bodies[0].find(mention) != std::string::npos, c.severity >= 7);
    if (c.posts == 2) {
      EXPECT_EQ(webhook.bodies[1].find(mention), std::string::npos);
    }
  }
}

}  // namespace
