// Actions on a finding from the app bot's card, through the built function:
// a finding's publication posts its card with the buttons (ACTORS set),
// and a click on one comes back as the open platform's card.action.trigger
// callback, encrypted and signed in the test, to another process of the
// function, which acts with a fake GuardDuty over TLS at the region's real
// host (each request's SigV4 checked), keeps the state in moto's DynamoDB,
// and answers with a toast and the card as it now stands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/card_clicks.h"
#include "tests/support/feishu_callback.h"
#include "tests/support/loopback_http.h"
#include "tests/support/sigv4_check.h"
#include "tests/system/app_bot_fixture.h"
#include "tests/system/moto_server.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::ScriptedResponse;

constexpr char kScript[] = SOURCE_ROOT "/tests/system/moto_table.py";
constexpr char kTable[] = "findings";
constexpr char kEncryptKey[] = "Ek7-canary-EncryptKey-9f3b2c1d";
constexpr char kToken[] = "Vt7-canary-VerificationToken-4e5a";
constexpr char kGuardDutyHost[] = "guardduty.eu-west-1.amazonaws.com";
constexpr char kDetector[] = "12abc34d567e8fa901bc2d34e56789f0";
constexpr char kKeyOfF1[] = "111122223333/eu-west-1/f-1";
constexpr char kAllowed[] = "ou_7d8a6e6df7621556ce0d21922b676706";
constexpr char kOther[] = "ou_0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";

const testsupport::AwsCredentials kCredentials{
    .accessKeyId = "AKIAMOTO", .secretAccessKey = "moto", .sessionToken = ""};

std::string Published(int minute) {
  char at[32];
  std::snprintf(at, sizeof at, "2024-04-23T04:%02d:00.000Z", minute);
  return Finding(R"("accountId":"111122223333","region":"eu-west-1",)"
                 R"("type":"Recon:EC2/PortProbeUnprotectedPort","id":"f-1","severity":5,)"
                 R"("updatedAt":")" +
                 std::string(at) + R"(","description":"Port probe","service":{"detectorId":")" +
                 kDetector + R"(","count":)" + std::to_string(minute + 1) +
                 R"(,"eventFirstSeen":"2024-04-23T03:00:00.000Z","eventLastSeen":")" + at +
                 R"("},"resource":{"resourceType":"Instance","instanceDetails":{"instanceId":)"
                 R"("i-99999999"}})");
}

// GuardDuty's error answer, as its REST-JSON protocol carries it.
ScriptedResponse ErrorAnswer(int status, std::string_view type) {
  return {status,
          {{"Content-Type", "application/json"}, {"x-amzn-ErrorType", std::string(type)}},
          R"({"__type":")" + std::string(type) + R"(","message":"refused in the test"})"};
}

using testsupport::ButtonValues;

std::vector<std::string> Captions(const nlohmann::json& card) {
  std::vector<std::string> captions;
  for (const auto& element : card.at("elements")) {
    if (element.value("tag", "") != "action") continue;
    for (const auto& button : element.at("actions")) {
      captions.push_back(button.at("text").at("content"));
    }
  }
  return captions;
}

// A click on a button of `value` by `operatorId`, encrypted and signed.
testsupport::UrlRequest Click(const nlohmann::json& value, std::string_view operatorId,
                              std::string_view messageId, std::string_view nonce) {
  return testsupport::Click(
      {.appId = kAppId, .chatId = kChat, .verificationToken = kToken, .encryptKey = kEncryptKey},
      value, operatorId, messageId, nonce);
}

// The function URL's answer: status and body.
struct UrlAnswer {
  int status = 0;
  std::string body;
};

class CardActions : public AppBot {
 protected:
  void SetUp() override {
    if (!HaveMoto()) GTEST_SKIP() << "no python3 with moto and boto3";
    AppBot::SetUp();
    guardDuty_ = std::make_unique<testsupport::TlsWebhook>(ca_->IssueServer(kGuardDutyHost));
    guardDuty_->SetDefaultResponse({200, {{"Content-Type", "application/json"}}, "{}"});
    proxy_->Route(kGuardDutyHost, guardDuty_->Port());
    moto_.Start();
    if (HasFatalFailure()) return;
    moto_.Helper(kScript, {"create", kTable, "finding"});
  }

  std::vector<std::string> ActionsEnvironment(std::string_view actors = kAllowed) const {
    std::vector<std::string> env = AppEnvironment(
        "1", {std::string("FINDINGS_TABLE=") + kTable,
              "AWS_ENDPOINT_URL_DYNAMODB=" + dynamoDbEndpoint_.value_or(moto_.Endpoint()),
              "AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AKIAMOTO", "AWS_SECRET_ACCESS_KEY=moto",
              std::string("FEISHU_ENCRYPT_KEY=") + kEncryptKey,
              std::string("FEISHU_VERIFICATION_TOKEN=") + kToken, "ACTORS=" + std::string(actors)});
    env.insert(env.end(), extra_.begin(), extra_.end());
    return env;
  }

  // The finding published at `minute`, in a process of its own.
  void Publish(int minute, std::string_view actors = kAllowed) {
    const auto result =
        Run({Queued("sns-" + std::to_string(minute), SnsPayload(Published(minute)))},
            ActionsEnvironment(actors));
    ASSERT_EQ(platform_->Messages().size(), 1u) << result.err;
  }

  std::string MessageId() const { return platform_->Messages().begin()->first; }
  std::string Card() const { return platform_->Messages().begin()->second.content; }
  // The card's JSON with its escapes resolved (the function writes < as \u003c).
  std::string CardText() const { return nlohmann::json::parse(Card()).dump(); }

  // Each request answered in one new process, in order.
  std::vector<UrlAnswer> Serve(const std::vector<testsupport::UrlRequest>& requests,
                               std::string_view actors = kAllowed) {
    std::vector<testsupport::QueuedInvocation> invocations;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      invocations.push_back(
          Queued("cb-" + std::to_string(i), testsupport::FunctionUrlEvent(requests[i])));
    }
    const std::size_t before = api_->Posts().size();
    result_ = Run(invocations, ActionsEnvironment(actors));
    std::vector<UrlAnswer> answers;
    const auto posts = api_->Posts();
    for (std::size_t i = before; i < posts.size(); ++i) {
      const auto response = nlohmann::json::parse(posts[i].body);
      answers.push_back({response.at("statusCode").get<int>(), response.value("body", "")});
    }
    return answers;
  }

  UrlAnswer ClickOne(std::string_view action, std::string_view operatorId = kAllowed,
                     std::string_view actors = kAllowed) {
    const auto values = ButtonValues(Card());
    EXPECT_TRUE(values.contains(std::string(action))) << Card();
    const auto answers = Serve({Click(values.at(std::string(action)), operatorId, MessageId(),
                                      "n-" + std::to_string(++nonces_))},
                               actors);
    EXPECT_EQ(answers.size(), 1u) << result_.err;
    return answers.empty() ? UrlAnswer{} : answers.front();
  }

  nlohmann::json Item() const {
    const std::string text = moto_.Helper(kScript, {"item", kTable, kKeyOfF1, "finding"});
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

  // GuardDuty's requests, each signed as the service requires.
  std::vector<testsupport::WebhookRequest> GuardDutyRequests(
      const testsupport::AwsCredentials& credentials = kCredentials) const {
    const auto requests = guardDuty_->Requests();
    for (const auto& request : requests) {
      EXPECT_EQ(testsupport::Sigv4Problem(request, credentials, "eu-west-1", "guardduty"),
                std::nullopt);
    }
    return requests;
  }

  std::vector<std::string> AuditLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : LogMessages(result_.err)) {
      if (line.starts_with("The card action")) lines.push_back(line);
    }
    return lines;
  }

  MotoServer moto_;
  std::unique_ptr<testsupport::TlsWebhook> guardDuty_;
  testsupport::ProcessResult result_;
  int nonces_ = 0;
  std::vector<std::string> extra_;  // further variables of the function
  // The findings table's address in place of moto's; empty: DynamoDB's
  // own host, through the proxy.
  std::optional<std::string> dynamoDbEndpoint_;
};

TEST_F(CardActions, WithoutActorsTheCardOffersNoButtons) {
  Publish(0, "");
  EXPECT_TRUE(ButtonValues(Card()).empty());
  EXPECT_THAT(Card(), Not(HasSubstr("\\u0001")));
}

// Archived by an allowed actor in a process that did not post the card:
// the toast and the card answered, GuardDuty called once, the state kept;
// a later publication's update keeps it; Unarchive takes it back.
TEST_F(CardActions, AnAllowedActorArchivesAndTheCardShowsWhoUntilUnarchived) {
  Publish(0);
  EXPECT_EQ(Captions(nlohmann::json::parse(Card())),
            (std::vector<std::string>{"Archive", "Useful", "Not useful"}));

  const UrlAnswer archived = ClickOne("archive");
  ASSERT_EQ(archived.status, 200) << result_.err;
  const auto answer = nlohmann::json::parse(archived.body);
  EXPECT_EQ(answer["toast"]["type"], "success");
  EXPECT_EQ(answer["toast"]["content"], "The finding was archived");
  EXPECT_EQ(answer["card"]["type"], "raw");
  const nlohmann::json& card = answer["card"]["data"];
  EXPECT_THAT(card.dump(), HasSubstr(std::string("Archived by <at id=") + kAllowed + "></at> at "));
  EXPECT_EQ(Captions(card), (std::vector<std::string>{"Unarchive", "Useful", "Not useful"}));
  EXPECT_EQ(card["config"]["update_multi"], true);
  auto requests = GuardDutyRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string("/detector/") + kDetector + "/findings/archive");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            nlohmann::json::parse(R"({"findingIds":["f-1"]})"));
  EXPECT_EQ(Item()["archivedBy"]["S"], kAllowed);
  EXPECT_EQ(AuditLines(), std::vector<std::string>{std::string("The card action was taken: archive "
                                                               "of finding \"") +
                                                   kKeyOfF1 + "\" by " + kAllowed});

  // The next publication updates the card: the line and Unarchive stay.
  Publish(5);
  EXPECT_THAT(CardText(), HasSubstr("Archived by <at id="));
  EXPECT_THAT(CardText(), HasSubstr("Updated "));
  EXPECT_EQ(Captions(nlohmann::json::parse(Card())),
            (std::vector<std::string>{"Unarchive", "Useful", "Not useful"}));

  const UrlAnswer unarchived = ClickOne("unarchive");
  ASSERT_EQ(unarchived.status, 200) << result_.err;
  const auto back = nlohmann::json::parse(unarchived.body);
  EXPECT_EQ(back["toast"]["content"], "The finding was unarchived");
  EXPECT_THAT(back["card"]["data"].dump(), Not(HasSubstr("Archived by")));
  EXPECT_THAT(back["card"]["data"].dump(), HasSubstr("Updated "));
  EXPECT_EQ(Captions(back["card"]["data"]),
            (std::vector<std::string>{"Archive", "Useful", "Not useful"}));
  requests = GuardDutyRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, std::string("/detector/") + kDetector + "/findings/unarchive");
  EXPECT_FALSE(Item().contains("archivedBy"));
  ExpectNoSecretShown(result_);
}

TEST_F(CardActions, FeedbackIsRecordedAndShown) {
  Publish(0);
  const UrlAnswer useful = ClickOne("useful");
  ASSERT_EQ(useful.status, 200) << result_.err;
  const auto answer = nlohmann::json::parse(useful.body);
  EXPECT_EQ(answer["toast"]["content"], "The feedback was recorded");
  EXPECT_THAT(answer["card"]["data"].dump(),
              HasSubstr(std::string("Marked useful by <at id=") + kAllowed + "></at> at "));
  const auto requests = GuardDutyRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string("/detector/") + kDetector + "/findings/feedback");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            nlohmann::json::parse(R"({"feedback":"USEFUL","findingIds":["f-1"]})"));
  EXPECT_EQ(Item()["feedback"]["S"], "USEFUL");
  EXPECT_EQ(Item()["feedbackBy"]["S"], kAllowed);
}

// Whoever may not act gets a toast saying so; values the function did not
// make are refused without detail. GuardDuty hears of none of them.
TEST_F(CardActions, NothingHappensForOthersOrForValuesNotOffered) {
  Publish(0);
  const auto values = ButtonValues(Card());
  nlohmann::json wrongMac = values.at("archive");
  wrongMac["mac"] = values.at("useful")["mac"];
  nlohmann::json otherFinding = values.at("archive");
  otherFinding["finding"] = "f-2";
  nlohmann::json unknown = values.at("archive");
  unknown["action"] = "delete";
  const auto answers = Serve({Click(values.at("archive"), kOther, MessageId(), "n-other"),
                              Click(wrongMac, kAllowed, MessageId(), "n-mac"),
                              Click(otherFinding, kAllowed, MessageId(), "n-finding"),
                              Click(unknown, kAllowed, MessageId(), "n-unknown")});
  ASSERT_EQ(answers.size(), 4u) << result_.err;
  EXPECT_EQ(answers[0].status, 200);
  const auto refused = nlohmann::json::parse(answers[0].body);
  EXPECT_EQ(refused["toast"]["type"], "error");
  EXPECT_EQ(refused["toast"]["content"], "You may not act on this finding");
  EXPECT_FALSE(refused.contains("card"));
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 400);
    EXPECT_EQ(answers[i].body, "");
  }
  EXPECT_EQ(LogMessages(result_.err),
            (std::vector<std::string>{
                std::string("The card action was refused: archive of finding \"") + kKeyOfF1 +
                    "\" by " + kOther + ", who may not act",
                "The callback was refused (400): its button's value does not carry its MAC",
                "The callback was refused (400): its button's value does not carry its MAC",
                "The callback was refused (400): its button's action is unknown"}));
  EXPECT_TRUE(guardDuty_->Requests().empty());
  EXPECT_FALSE(Item().contains("archivedBy"));
}

// A callback captured and sent again within the 5 minutes: to the same
// process, its memory refuses it first; to another, the findings table
// holds its nonce.
TEST_F(CardActions, TheSameCallbackToAnotherProcessIsRefused) {
  Publish(0);
  const auto click = Click(ButtonValues(Card()).at("archive"), kAllowed, MessageId(), "n-captured");
  const auto first = Serve({click, click});
  ASSERT_EQ(first.size(), 2u) << result_.err;
  EXPECT_EQ(first[0].status, 200);
  EXPECT_EQ(first[1].status, 401);
  EXPECT_EQ(LogMessages(result_.err).back(),
            "The callback was refused (401): its nonce was seen before");
  const auto again = Serve({click});
  ASSERT_EQ(again.size(), 1u) << result_.err;
  EXPECT_EQ(again[0].status, 401);
  EXPECT_EQ(again[0].body, "");
  EXPECT_EQ(LogMessages(result_.err),
            std::vector<std::string>{
                "The callback was refused (401): its nonce was taken before, in the findings "
                "table"});
  EXPECT_EQ(GuardDutyRequests().size(), 1u);
  // Kept just past the 5 minutes its timestamp is taken for.
  const nlohmann::json nonce =
      nlohmann::json::parse(moto_.Helper(kScript, {"item", kTable, "nonce/n-captured", "finding"}));
  EXPECT_EQ(nonce.at("expiresAt").at("N").get<std::string>(),
            std::to_string(std::stol(click.headers.at("x-lark-request-timestamp")) + 301));
}

// The findings table unreachable or throttling: whether the nonce was
// taken cannot be known, and the callback is refused (503) with the
// table's failure line; its nonce is not spent, and the same callback is
// taken once the table answers.
TEST_F(CardActions, AFailingFindingsTableRefusesTheCallback) {
  testsupport::TlsWebhook throttling(ca_->IssueServer("dynamodb.us-east-1.amazonaws.com"));
  throttling.SetDefaultResponse(
      {400,
       {{"Content-Type", "application/x-amz-json-1.0"}},
       R"({"__type":"com.amazonaws.dynamodb.v20120810#ThrottlingException","message":"slow down"})"});
  proxy_->Route("dynamodb.us-east-1.amazonaws.com", throttling.Port());
  const testsupport::Listener closed = testsupport::ListenOnLoopback(1);
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed.port);
  ::close(closed.fd);
  Publish(0);
  const auto values = ButtonValues(Card());
  const std::pair<std::string, std::string> cases[] = {{"unreachable", unreachable},
                                                       {"throttled", ""}};
  for (const auto& [name, endpoint] : cases) {
    SCOPED_TRACE(name);
    dynamoDbEndpoint_ = endpoint;
    const std::size_t actedBefore = guardDuty_->Requests().size();
    const auto click = Click(values.at("archive"), kAllowed, MessageId(), "n-" + name);
    const auto refused = Serve({click});
    ASSERT_EQ(refused.size(), 1u) << result_.err;
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].body, "");
    const auto lines = LogMessages(result_.err);
    ASSERT_EQ(lines.size(), 1u) << result_.err;
    EXPECT_THAT(lines[0], testing::StartsWith("The findings table failed ("));
    EXPECT_THAT(lines[0], testing::EndsWith("the callback is answered 503, its nonce not taken"));
    EXPECT_EQ(guardDuty_->Requests().size(), actedBefore);
    dynamoDbEndpoint_.reset();
    const auto taken = Serve({click});
    ASSERT_EQ(taken.size(), 1u) << result_.err;
    EXPECT_EQ(taken[0].status, 200);
    EXPECT_EQ(nlohmann::json::parse(taken[0].body)["toast"]["type"], "success");
  }
  EXPECT_FALSE(throttling.Requests().empty());
}

// ACTORS=chat: the chat-members API's pages are read for the operator.
TEST_F(CardActions, WithChatEveryMemberOfTheCardsChatMayAct) {
  platform_->SetChatMembers(kChat, {"ou_a1", "ou_b2", "ou_c3", kAllowed});
  Publish(0, "chat");
  const auto values = ButtonValues(Card());
  const auto answers = Serve({Click(values.at("archive"), kOther, MessageId(), "n-stranger"),
                              Click(values.at("archive"), kAllowed, MessageId(), "n-member")},
                             "chat");
  ASSERT_EQ(answers.size(), 2u) << result_.err;
  EXPECT_EQ(nlohmann::json::parse(answers[0].body)["toast"]["type"], "error");
  EXPECT_EQ(nlohmann::json::parse(answers[1].body)["toast"]["type"], "success");
  EXPECT_EQ(GuardDutyRequests().size(), 1u);
  EXPECT_EQ(Item()["archivedBy"]["S"], kAllowed);
}

// GuardDuty refusing or throttling: the card says the action failed and
// why, and nothing claims it was done.
TEST_F(CardActions, AFailureShowsOnTheCardAndNothingElseChanges) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string type;
  };
  const Case cases[] = {
      {"access_denied", ErrorAnswer(403, "AccessDeniedException"), "AccessDeniedException"},
      {"throttled", ErrorAnswer(400, "ThrottlingException"), "ThrottlingException"}};
  Publish(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guardDuty_->SetDefaultResponse(c.answer);
    const UrlAnswer failed = ClickOne("archive");
    ASSERT_EQ(failed.status, 200) << result_.err;
    const auto answer = nlohmann::json::parse(failed.body);
    EXPECT_EQ(answer["toast"]["type"], "error");
    EXPECT_EQ(answer["toast"]["content"], "Archive failed: " + c.type);
    EXPECT_THAT(answer["card"]["data"].dump(), HasSubstr("Archive failed: " + c.type));
    EXPECT_THAT(answer["card"]["data"].dump(), Not(HasSubstr("Archived by")));
    EXPECT_EQ(Captions(answer["card"]["data"]),
              (std::vector<std::string>{"Archive", "Useful", "Not useful"}));
    EXPECT_FALSE(Item().contains("archivedBy"));
    const auto lines = AuditLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith(std::string("The card action failed: archive of "
                                                          "finding \"") +
                                              kKeyOfF1 + "\" by " + kAllowed + " ("));
  }
}

// GuardDuty slower than the room the 3 s leave: the answer says the action
// is under way, and once it is sent the action is taken again and the card
// updated by its message.
TEST_F(CardActions, ASlowGuardDutyIsAnsweredAsUnderWayAndTheCardUpdatedAfter) {
  Publish(0);
  ScriptedResponse slow{200, {{"Content-Type", "application/json"}}, "{}"};
  slow.delay = 4s;
  guardDuty_->SetScript({slow});
  const UrlAnswer answer = ClickOne("archive");
  ASSERT_EQ(answer.status, 200) << result_.err;
  const auto toast = nlohmann::json::parse(answer.body);
  EXPECT_EQ(toast["toast"]["type"], "info");
  EXPECT_EQ(toast["toast"]["content"],
            "The action is under way: the card shows its result shortly");
  EXPECT_FALSE(toast.contains("card"));
  EXPECT_EQ(GuardDutyRequests().size(), 2u);
  EXPECT_EQ(platform_->Messages().begin()->second.updates, 1);
  EXPECT_THAT(CardText(), HasSubstr("Archived by <at id="));
  EXPECT_EQ(Item()["archivedBy"]["S"], kAllowed);
  EXPECT_EQ(AuditLines().size(), 1u);
}

// At a short timeout the room is the invocation's, not Feishu's 3 s: a
// slow GuardDuty is answered as under way before the deadline, and a
// quick one with the card.
TEST_F(CardActions, AtAShortTimeoutTheAnswerComesBeforeTheDeadline) {
  Publish(0);
  ScriptedResponse slow{200, {{"Content-Type", "application/json"}}, "{}"};
  slow.delay = 4s;
  for (const bool slowly : {false, true}) {
    SCOPED_TRACE(slowly ? "slow" : "quick");
    guardDuty_->SetScript(slowly ? std::vector<ScriptedResponse>{slow, slow}
                                 : std::vector<ScriptedResponse>{});
    const auto values = ButtonValues(Card());
    auto invocation = Queued("cb-short", testsupport::FunctionUrlEvent(Click(
                                             values.at(slowly ? "useful" : "archive"), kAllowed,
                                             MessageId(), slowly ? "n-short-2" : "n-short-1")));
    invocation.timeout = 1500ms;
    const std::size_t before = api_->Posts().size();
    result_ = Run({invocation}, ActionsEnvironment());
    const auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), before + 1) << result_.err;
    const auto response = nlohmann::json::parse(posts.back().body);
    ASSERT_EQ(response.at("statusCode"), 200);
    const auto answer = nlohmann::json::parse(response.at("body").get<std::string>());
    EXPECT_EQ(answer["toast"]["type"], slowly ? "info" : "success");
    EXPECT_EQ(answer.contains("card"), !slowly);
    std::optional<std::chrono::steady_clock::time_point> handedOut;
    for (const auto& request : api_->Requests()) {
      if (request.operation == testsupport::Operation::Next) handedOut = request.at;
      if (request.operation == testsupport::Operation::Response) {
        ASSERT_TRUE(handedOut);
        EXPECT_LT(request.at, *handedOut + 1500ms);
      }
    }
    if (!slowly) {
      EXPECT_EQ(Item()["archivedBy"]["S"], kAllowed);
    }
  }
}

// A malformed ACTORS or GUARDDUTY_ROLE_ARN fails the invocation with a
// ConfigError that quotes it, and no card goes out.
TEST_F(CardActions, MalformedSettingsFailEveryInvocation) {
  const std::pair<std::string, std::string> cases[] = {
      {"ACTORS=ou_a1,,ou_b2",
       R"(ACTORS: "ou_a1,,ou_b2" is not chat or open IDs (ou_…) separated by commas)"},
      {"ACTORS=Chat", R"(ACTORS: "Chat" is not chat or open IDs (ou_…) separated by commas)"},
      {"ACTORS=ou_a1, ou_b2",
       R"(ACTORS: "ou_a1, ou_b2" is not chat or open IDs (ou_…) separated by commas)"},
      {"ACTORS=on_4b2c", R"(ACTORS: "on_4b2c" is not chat or open IDs (ou_…) separated by commas)"},
      {"GUARDDUTY_ROLE_ARN=arn:aws:iam::1111222233:role/R",
       R"(GUARDDUTY_ROLE_ARN: "arn:aws:iam::1111222233:role/R" is not an IAM role's ARN (arn:aws:iam::123456789012:role/…))"},
      {"GUARDDUTY_ROLE_ARN=arn:aws:iam::111122223333:user/R",
       R"(GUARDDUTY_ROLE_ARN: "arn:aws:iam::111122223333:user/R" is not an IAM role's ARN (arn:aws:iam::123456789012:role/…))"},
  };
  for (const auto& [variable, message] : cases) {
    SCOPED_TRACE(variable);
    const std::size_t before = api_->Posts().size();
    std::vector<std::string> env = ActionsEnvironment();
    std::erase_if(env, [&](const std::string& entry) {
      return entry.starts_with("ACTORS=") && variable.starts_with("ACTORS=");
    });
    env.push_back(variable);
    Run({Queued("sent", SnsPayload(Published(0)))}, env);
    const auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_EQ(posts.back().operation, testsupport::Operation::Error);
    const auto record = nlohmann::json::parse(posts.back().body);
    EXPECT_EQ(record.value("errorType", ""), "ConfigError");
    EXPECT_EQ(record.value("errorMessage", ""), message);
  }
  EXPECT_TRUE(platform_->Messages().empty());
}

// GUARDDUTY_ROLE_ARN: the action is taken with the role's credentials,
// assumed with STS's AssumeRole (signed with the function's own).
TEST_F(CardActions, TheActionIsTakenAsTheRoleToAssume) {
  constexpr char kStsHost[] = "sts.us-east-1.amazonaws.com";
  testsupport::TlsWebhook sts(ca_->IssueServer(kStsHost));
  proxy_->Route(kStsHost, sts.Port());
  sts.SetDefaultResponse(
      {200,
       {{"Content-Type", "text/xml"}},
       "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE7</AccessKeyId>"
       "<SecretAccessKey>role-secret-canary</SecretAccessKey><SessionToken>role-token-canary"
       "</SessionToken><Expiration>2100-01-01T00:00:00Z</Expiration></Credentials>"
       "</AssumeRoleResult></AssumeRoleResponse>"});
  extra_ = {"GUARDDUTY_ROLE_ARN=arn:aws:iam::111122223333:role/GuardDutyActions"};
  Publish(0);
  const UrlAnswer archived = ClickOne("archive");
  ASSERT_EQ(archived.status, 200) << result_.err;
  EXPECT_EQ(nlohmann::json::parse(archived.body)["toast"]["type"], "success");
  const auto assume = sts.Requests();
  ASSERT_EQ(assume.size(), 1u);
  EXPECT_EQ(testsupport::Sigv4Problem(assume[0], kCredentials, "us-east-1", "sts"), std::nullopt);
  EXPECT_EQ(GuardDutyRequests({.accessKeyId = "ASIAROLE7",
                               .secretAccessKey = "role-secret-canary",
                               .sessionToken = "role-token-canary"})
                .size(),
            1u);
  for (const std::string* text : {&result_.out, &result_.err}) {
    EXPECT_THAT(*text, Not(HasSubstr("canary")));
  }
}

}  // namespace
}  // namespace systemtest
