// An app bot's cards kept up to date through the findings table: the built
// function against the fake open platform (TLS at open.feishu.cn through
// the CONNECT proxy) and moto's DynamoDB in server mode. A finding's first
// publication posts its card and writes its item; the later ones update
// the card in place, or post a new one where an update cannot do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/sqs_answers.h"
#include "tests/system/app_bot_fixture.h"
#include "tests/system/moto_server.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::Each;
using testing::HasSubstr;
using testing::Not;

constexpr char kScript[] = SOURCE_ROOT "/tests/system/moto_table.py";
constexpr char kTable[] = "findings";
constexpr char kUpdated[] = "The card of the finding has been updated";
constexpr char kLeft[] =
    "The finding's card already shows a publication as new as this one: the card is left as it "
    "is, and the finding counts as delivered";
constexpr char kKeyOfF1[] = "111122223333/eu-west-1/f-1";

// One publication of a finding: its `updatedAt` is `minute` minutes past
// 04:00, and it has been seen `count` times, last at that minute.
struct Publication {
  std::string id = "f-1";
  int minute = 0;
  int count = 1;
  double severity = 5;
};

std::string Minute(int minute) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-04-23T04:%02d:00.000Z", minute);
  return text;
}

std::string Published(const Publication& p) {
  return Finding(R"("accountId":"111122223333","region":"eu-west-1",)"
                 R"("type":"Recon:EC2/PortProbeUnprotectedPort","id":")" +
                 p.id + R"(","severity":)" + std::to_string(p.severity) + R"(,"updatedAt":")" +
                 Minute(p.minute) + R"(","description":"Port probe","service":{"count":)" +
                 std::to_string(p.count) +
                 R"(,"eventFirstSeen":"2024-04-23T03:00:00.000Z","eventLastSeen":")" +
                 Minute(p.minute) +
                 R"("},"resource":{"resourceType":"Instance","instanceDetails":{"instanceId":)"
                 R"("i-99999999"}})");
}

testsupport::QueuedInvocation Sns(const Publication& p) {
  return Queued("sns-" + p.id + "-" + std::to_string(p.minute), SnsPayload(Published(p)));
}

class KeptCards : public AppBot {
 protected:
  void SetUp() override {
    if (!HaveMoto()) GTEST_SKIP() << "no python3 with moto and boto3";
    AppBot::SetUp();
    moto_.Start();
    if (HasFatalFailure()) return;
    moto_.Helper(kScript, {"create", kTable, "finding"});
  }

  std::vector<std::string> KeptEnvironment(const std::vector<std::string>& extra = {},
                                           const std::string& endpoint = "") const {
    std::vector<std::string> env = {
        std::string("FINDINGS_TABLE=") + kTable,
        "AWS_ENDPOINT_URL_DYNAMODB=" + (endpoint.empty() ? moto_.Endpoint() : endpoint),
        "AWS_ENDPOINT_URL_SQS=" + moto_.Endpoint(),
        "AWS_REGION=us-east-1",
        "AWS_ACCESS_KEY_ID=AKIAMOTO",
        "AWS_SECRET_ACCESS_KEY=moto"};
    env.insert(env.end(), extra.begin(), extra.end());
    return AppEnvironment("1", env);
  }

  // The finding's item as boto3 reads it; null when there is none.
  nlohmann::json Item(const std::string& key = kKeyOfF1) const {
    const std::string text = moto_.Helper(kScript, {"item", kTable, key, "finding"});
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

  void Put(const nlohmann::json& item) const {
    moto_.Helper(kScript, {"put", kTable, item.dump()});
  }

  // The invocations' results, as the Runtime API got them.
  std::vector<std::string> Results() const {
    std::vector<std::string> bodies;
    for (const auto& post : api_->Posts()) bodies.push_back(post.body);
    return bodies;
  }

  MotoServer moto_;
};

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(KeptCards, TheFirstPublicationGivesOneCardAndOneItem) {
  const auto result = Run({Sns({.minute = 0})}, KeptEnvironment());
  const auto messages = platform_->Messages();
  ASSERT_EQ(messages.size(), 1u) << result.err;
  const auto& [messageId, message] = *messages.begin();
  EXPECT_THAT(message.content, HasSubstr(R"("update_multi":true)"));
  EXPECT_THAT(message.content, Not(HasSubstr("Updated ")));
  EXPECT_EQ(LogMessages(result.err), std::vector<std::string>{kSent});
  EXPECT_EQ(Results(), std::vector<std::string>{"null"});

  const nlohmann::json item = Item();
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["messageId"]["S"], messageId);
  EXPECT_EQ(item["shownCount"]["N"], "1");
  EXPECT_EQ(item["shownSeverity"]["N"], "5");
  EXPECT_FALSE(item.contains("claimedAt"));
  const std::int64_t sentAt = std::stoll(item["sentAt"]["N"].get<std::string>());
  EXPECT_NEAR(static_cast<double>(sentAt), static_cast<double>(Now()), 30);
  EXPECT_EQ(std::stoll(item["expiresAt"]["N"].get<std::string>()), sentAt + 14 * 86400);
  ExpectNoSecretShown(result);
}

// Three repeats, each in a process of its own as Lambda may give them:
// one card, updated three times, showing the last count and sighting.
TEST_F(KeptCards, RepeatsUpdateTheOneCard) {
  for (int repeat = 0; repeat < 4; ++repeat) {
    Run({Sns({.minute = repeat * 15, .count = repeat + 1})}, KeptEnvironment());
  }
  const auto messages = platform_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  const testsupport::AppMessage& card = messages.begin()->second;
  EXPECT_EQ(card.updates, 3);
  EXPECT_THAT(card.content, HasSubstr(R"("update_multi":true)"));
  EXPECT_THAT(card.content, HasSubstr("Updated "));
  EXPECT_THAT(card.content,
              HasSubstr(": seen 4 times, first 2024-04-23T03:00:00.000Z, last " + Minute(45)));
  EXPECT_THAT(card.content, HasSubstr(R"("template":"yellow")"));
  EXPECT_EQ(Item()["shownCount"]["N"], "4");
  EXPECT_THAT(Results(), Each(std::string("null")));
}

// Lambda may deliver publications out of their order: one older than the
// card shows, or the same again, leaves it as it is.
TEST_F(KeptCards, AnOlderPublicationNeverOverwritesTheCard) {
  const auto result = Run({Sns({.minute = 0}), Sns({.minute = 30, .count = 3}),
                           Sns({.minute = 15, .count = 2}), Sns({.minute = 30, .count = 3})},
                          KeptEnvironment());
  const auto messages = platform_->Messages();
  ASSERT_EQ(messages.size(), 1u) << result.err;
  EXPECT_EQ(messages.begin()->second.updates, 1);
  EXPECT_THAT(messages.begin()->second.content, HasSubstr("seen 3 times"));
  EXPECT_EQ(LogMessages(result.err), (std::vector<std::string>{kSent, kUpdated, kLeft, kLeft}));
  EXPECT_EQ(Item()["shownCount"]["N"], "3");
  EXPECT_THAT(Results(), Each(std::string("null")));
}

// Two processes given one new finding at once: one claims it and posts;
// the other waits for the claim's card and leaves it as it is.
TEST_F(KeptCards, TwoProcessesAtOnceGiveOneCard) {
  testsupport::FakeRuntimeApi other;
  std::vector<std::string> env = KeptEnvironment();
  std::vector<std::string> otherEnv = env;
  for (std::string& entry : otherEnv) {
    if (entry.starts_with("AWS_LAMBDA_RUNTIME_API=")) {
      entry = "AWS_LAMBDA_RUNTIME_API=" + other.Address();
    }
  }
  for (testsupport::FakeRuntimeApi* api : {api_.get(), &other}) {
    api->Queue(Sns({.minute = 0}));
    api->EndAfterQueue();
  }
  auto first = testsupport::Process::Start(BOOTSTRAP_PATH, {}, env);
  auto second = testsupport::Process::Start(BOOTSTRAP_PATH, {}, otherEnv);
  const auto firstResult = first.Wait(20s);
  const auto secondResult = second.Wait(20s);
  EXPECT_EQ(platform_->Messages().size(), 1u) << firstResult.err << secondResult.err;
  std::vector<std::string> lines = LogMessages(firstResult.err);
  for (const std::string& line : LogMessages(secondResult.err)) lines.push_back(line);
  EXPECT_THAT(lines, Contains(kSent).Times(1));
  EXPECT_THAT(lines, Contains(kLeft).Times(1));
  ASSERT_EQ(other.Posts().size(), 1u);
  EXPECT_EQ(other.Posts()[0].body, "null");
  EXPECT_EQ(Results(), std::vector<std::string>{"null"});
}

// Where an update cannot do, the repeat posts a new card and the item
// points at it.
TEST_F(KeptCards, ANewCardTakesTheCardsPlaceWhereAnUpdateCannotDo) {
  enum class Before { Nothing, FourteenDays, TooOld, Recalled };
  struct Case {
    const char* name;
    Before before;  // what becomes of the first card before the repeat
    Publication repeat;
    std::vector<std::string> extra;
    std::string logged;  // a line of the repeat's
  };
  const Case cases[] = {
      {"fourteen_days_later",
       Before::FourteenDays,
       {.minute = 15, .count = 2},
       {},
       "A new card takes the place of the finding's card: the card is 14 days old"},
      {"too_old_for_the_platform",
       Before::TooOld,
       {.minute = 15, .count = 2},
       {},
       "The finding's card could not be updated (code 230031): a new card takes its place"},
      {"deleted_message",
       Before::Recalled,
       {.minute = 15, .count = 2},
       {},
       "The finding's card could not be updated (code 230011): a new card takes its place"},
      {"severity_rise_with_its_mention",
       Before::Nothing,
       {.minute = 15, .count = 2, .severity = 8},
       {"MENTION=ou_a", "MENTION_LEVEL=7"},
       "A new card takes the place of the finding's card: the severity rose into a higher band"},
      {"mention_level_reached_within_the_band",
       Before::Nothing,
       {.minute = 15, .count = 2, .severity = 6},
       {"MENTION=ou_a", "MENTION_LEVEL=6"},
       "A new card takes the place of the finding's card: the severity reached the mention's "
       "level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Run({Sns({.minute = 0})}, KeptEnvironment(c.extra));
    ASSERT_EQ(platform_->Messages().size(), 1u);
    const std::string firstId = platform_->Messages().begin()->first;
    if (c.before == Before::FourteenDays) {
      nlohmann::json item = Item();
      item["sentAt"]["N"] = std::to_string(Now() - 14 * 86400);
      Put(item);
    } else if (c.before == Before::TooOld) {
      platform_->MakeTooOld(firstId);
    } else if (c.before == Before::Recalled) {
      platform_->Recall(firstId);
    }
    const auto result = Run({Sns(c.repeat)}, KeptEnvironment(c.extra));
    const auto messages = platform_->Messages();
    ASSERT_EQ(messages.size(), 2u) << result.err;
    EXPECT_THAT(LogMessages(result.err), Contains(c.logged));
    EXPECT_THAT(LogMessages(result.err), Contains(kSent));
    const std::string secondId = std::prev(messages.end())->first;
    EXPECT_NE(secondId, firstId);
    EXPECT_THAT(messages.at(secondId).content, Not(HasSubstr("Updated ")));
    const bool mentions = c.repeat.severity >= 6;
    EXPECT_EQ(messages.at(secondId).content.find("\\u003cat id=ou_a\\u003e") != std::string::npos,
              mentions);
    const nlohmann::json item = Item();
    EXPECT_EQ(item["messageId"]["S"], secondId);
    EXPECT_EQ(item["shownCount"]["N"], "2");
    EXPECT_THAT(Results(), Each(std::string("null")));
  }
}

// A table that cannot be used never costs a finding: it is delivered as a
// new card, with one line that says why.
TEST_F(KeptCards, AFailingTableStillDeliversTheFinding) {
  const testsupport::Listener closed = testsupport::ListenOnLoopback(1);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port);
  ::close(closed.fd);
  struct Case {
    const char* name;
    std::string endpoint;
    std::string table;
    nlohmann::json item;  // put before the run
    std::string cause;    // what the line says after "The findings table failed ("
  };
  const Case cases[] = {
      {"unreachable", nowhere, kTable, {}, "DynamoDbError: "},
      {"no_such_table", "", "absent", {}, "DynamoDbError: "},
      {"malformed_item",
       "",
       kTable,
       {{"finding", {{"S", kKeyOfF1}}}, {"messageId", {{"N", "7"}}}},
       "MalformedItem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.item.is_null()) Put(c.item);
    auto env = KeptEnvironment({}, c.endpoint);
    std::erase(env, std::string("FINDINGS_TABLE=") + kTable);
    env.push_back("FINDINGS_TABLE=" + c.table);
    const auto result = Run({Sns({.minute = 0})}, env);
    EXPECT_EQ(platform_->Messages().size(), 1u) << result.err;
    const auto lines = LogMessages(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_THAT(lines[0], testing::StartsWith("The findings table failed (" + c.cause));
    EXPECT_THAT(lines[0], testing::EndsWith("): the finding is delivered as a new card"));
    EXPECT_EQ(lines[1], kSent);
    EXPECT_EQ(Results(), std::vector<std::string>{"null"});
  }
}

// The tenant token refused halfway through a batch of repeats: fetched
// again once, and the update made with the new one.
TEST_F(KeptCards, ATokenExpiringMidBatchIsFetchedAgain) {
  std::vector<std::string> bodies;
  for (int repeat = 0; repeat < 3; ++repeat) {
    bodies.push_back(QueuedNotificationBody(Published({.minute = repeat, .count = repeat + 1})));
  }
  std::atomic<bool> done = false;
  std::thread revoke([&] {
    while (!done && platform_->Messages().empty()) std::this_thread::sleep_for(5ms);
    platform_->RevokeTokens();
  });
  const auto result = Run({testsupport::QueuedPayload("batch", SqsPayload(bodies))},
                          KeptEnvironment({"WEBHOOK_RATE_LIMIT=1/1"}));
  done = true;
  revoke.join();
  const auto messages = platform_->Messages();
  ASSERT_EQ(messages.size(), 1u) << result.err;
  EXPECT_EQ(messages.begin()->second.updates, 2);
  EXPECT_EQ(platform_->TokensIssued(), 2);
  EXPECT_THAT(messages.begin()->second.content, HasSubstr("seen 3 times"));
  EXPECT_EQ(Results(), std::vector<std::string>{R"({"batchItemFailures":[]})"});
  ExpectNoSecretShown(result);
}

// A storm's findings go into a digest, which their items record; a
// repeat of one of them then gets a card of its own. In the next storm a
// finding with a live card is updated and counts toward no digest.
TEST_F(KeptCards, AStormsDigestThenARepeatOfOneOfItsFindings) {
  const std::vector<std::string> digest = {"STORM_DIGEST=3"};
  std::vector<std::string> bodies;
  for (const char* id : {"f-1", "f-2", "f-3"}) {
    bodies.push_back(QueuedNotificationBody(Published({.id = id, .minute = 0})));
  }
  Run({testsupport::QueuedPayload("storm", SqsPayload(bodies))}, KeptEnvironment(digest));
  ASSERT_EQ(platform_->Messages().size(), 1u);
  EXPECT_EQ(Item()["inDigest"]["N"], "1");
  EXPECT_FALSE(Item().contains("messageId"));

  auto result = Run({Sns({.minute = 15, .count = 2})}, KeptEnvironment(digest));
  ASSERT_EQ(platform_->Messages().size(), 2u) << result.err;
  EXPECT_EQ(LogMessages(result.err), std::vector<std::string>{kSent});
  EXPECT_EQ(Item()["messageId"]["S"], std::prev(platform_->Messages().end())->first);
  EXPECT_FALSE(Item().contains("inDigest"));

  bodies = {QueuedNotificationBody(Published({.id = "f-1", .minute = 30, .count = 3})),
            QueuedNotificationBody(Published({.id = "f-4", .minute = 0})),
            QueuedNotificationBody(Published({.id = "f-5", .minute = 0}))};
  result = Run({testsupport::QueuedPayload("next", SqsPayload(bodies))}, KeptEnvironment(digest));
  const auto messages = platform_->Messages();
  ASSERT_EQ(messages.size(), 4u) << result.err;  // f-4's and f-5's own cards
  EXPECT_EQ(messages.at(Item()["messageId"]["S"]).updates, 1);
  EXPECT_THAT(LogMessages(result.err), Not(Contains(HasSubstr("digest card"))));
}

// The replay of the queue of undelivered findings takes the same way: a
// kept finding whose card is in the chat updates it.
TEST_F(KeptCards, TheReplayUpdatesTheCard) {
  Run({Sns({.minute = 0})}, KeptEnvironment());
  const std::string queue = moto_.Helper(
      SOURCE_ROOT "/tests/system/moto_queue.py",
      {"create",
       testsupport::FailedInvocationRecord(SnsPayload(Published({.minute = 15, .count = 2})))});
  testsupport::QueuedInvocation replay;
  replay.payload = R"({"replay":"undelivered"})";
  replay.deadlineMs = DeadlineIn(170s);
  const auto result = Run({replay}, KeptEnvironment({"UNDELIVERED_QUEUE_URL=" + queue}));
  const auto messages = platform_->Messages();
  ASSERT_EQ(messages.size(), 1u) << result.err;
  EXPECT_EQ(messages.begin()->second.updates, 1);
  EXPECT_THAT(LogMessages(result.err), Contains(kUpdated));
  EXPECT_EQ(Item()["shownCount"]["N"], "2");
  EXPECT_EQ(moto_.Helper(SOURCE_ROOT "/tests/system/moto_queue.py", {"count", queue}), "0 0");
}

// At short timeouts the table's requests take a share of the time left,
// and the card its post: a first card and an update are still made, and
// an unreachable table still delivers the finding, within the deadline.
TEST_F(KeptCards, AtShortTimeoutsTheCardIsStillKept) {
  const testsupport::Listener closed = testsupport::ListenOnLoopback(1);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port);
  ::close(closed.fd);
  for (const auto timeout : {800ms, 2000ms}) {
    SCOPED_TRACE(timeout.count());
    SetUp();
    auto first = Sns({.minute = 0});
    auto repeat = Sns({.minute = 15, .count = 2});
    auto unkept = Sns({.id = "f-2", .minute = 0});
    for (auto* invocation : {&first, &repeat, &unkept}) invocation->timeout = timeout;
    Run({first, repeat}, KeptEnvironment());
    const auto result = Run({unkept}, KeptEnvironment({}, nowhere));
    const auto messages = platform_->Messages();
    ASSERT_EQ(messages.size(), 2u) << result.err;
    EXPECT_EQ(messages.begin()->second.updates, 1);
    EXPECT_THAT(LogMessages(result.err),
                Contains(testing::StartsWith("The findings table failed (DynamoDbError: ")));
    EXPECT_THAT(Results(), Each(std::string("null")));
    // Each invocation's result came before its deadline.
    std::optional<std::chrono::steady_clock::time_point> handedOut;
    for (const auto& request : api_->Requests()) {
      if (request.operation == testsupport::Operation::Next) handedOut = request.at;
      if (request.operation == testsupport::Operation::Response) {
        ASSERT_TRUE(handedOut);
        EXPECT_LT(request.at, *handedOut + timeout);
      }
    }
  }
}

// At Lambda's default timeout and at 30 s, the app's credentials from the
// environment or from Secrets Manager: a batch's new findings get their
// cards and items, a repeat on the topic and a kept repeat that the replay
// takes update them, each result reported before its deadline.
TEST_F(KeptCards, AtLambdasTimeoutsWithTheCredentialsInEitherPlace) {
  for (const auto timeout : {3000ms, 30000ms}) {
    for (const bool fromSecret : {false, true}) {
      SCOPED_TRACE(std::to_string(timeout.count()) + (fromSecret ? " ms, secret" : " ms, env"));
      SetUp();
      std::vector<std::string> env = KeptEnvironment();
      if (fromSecret) {
        const auto answer = SecretValueAnswer(R"({"APP_ID":")" + std::string(kAppId) +
                                              R"(","APP_SECRET":")" + kAppSecret + R"("})");
        secrets_->SetScript({answer, answer, answer});
        env = SecretsEnvironment(
            "1", {std::string("FEISHU_CHAT_ID=") + kChat, std::string("FINDINGS_TABLE=") + kTable,
                  "AWS_ENDPOINT_URL_DYNAMODB=" + moto_.Endpoint(),
                  "AWS_ENDPOINT_URL_SQS=" + moto_.Endpoint()});
      }
      const std::string queue = moto_.Helper(
          SOURCE_ROOT "/tests/system/moto_queue.py",
          {"create", testsupport::FailedInvocationRecord(
                         SnsPayload(Published({.id = "f-2", .minute = 15, .count = 2})))});
      env.push_back("UNDELIVERED_QUEUE_URL=" + queue);

      auto batch = testsupport::QueuedPayload(
          "batch", SqsPayload({QueuedNotificationBody(Published({.minute = 0})),
                               QueuedNotificationBody(Published({.id = "f-2", .minute = 0}))}));
      auto repeat = Sns({.minute = 15, .count = 2});
      testsupport::QueuedInvocation replay;
      replay.payload = R"({"replay":"undelivered"})";
      for (auto* invocation : {&batch, &repeat, &replay}) invocation->timeout = timeout;
      Run({batch}, env);
      Run({repeat}, env);
      const auto result = Run({replay}, env);

      const auto messages = platform_->Messages();
      ASSERT_EQ(messages.size(), 2u) << result.err;
      for (const auto& [id, message] : messages) {
        EXPECT_EQ(message.updates, 1) << id;
        EXPECT_THAT(message.content, HasSubstr("seen 2 times")) << id;
      }
      EXPECT_EQ(Item()["shownCount"]["N"], "2");
      EXPECT_EQ(Results(),
                (std::vector<std::string>{R"({"batchItemFailures":[]})", "null", "null"}));
      EXPECT_EQ(moto_.Helper(SOURCE_ROOT "/tests/system/moto_queue.py", {"count", queue}), "0 0");
      if (fromSecret) EXPECT_EQ(secrets_->Requests().size(), 3u);
      ExpectNoSecretShown(result);
      std::optional<std::chrono::steady_clock::time_point> handedOut;
      for (const auto& request : api_->Requests()) {
        if (request.operation == testsupport::Operation::Next) handedOut = request.at;
        if (request.operation == testsupport::Operation::Response) {
          ASSERT_TRUE(handedOut);
          EXPECT_LT(request.at, *handedOut + timeout);
        }
      }
    }
  }
}

}  // namespace
}  // namespace systemtest
