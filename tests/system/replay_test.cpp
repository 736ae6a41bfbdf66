// The replay of the queue of undelivered findings: the built function as a
// process, asked {"replay":"undelivered"}, against a local SQS over TLS
// through the proxy (its answers in the shapes moto's server gives), each
// of its requests checked for a valid signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/aws/request.h"
#include "tests/support/sigv4_check.h"
#include "tests/support/sqs_answers.h"
#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::EmptyAnswer;
using testsupport::FindHeader;
using testsupport::kQueueUrl;
using testsupport::kSqsHost;
using testsupport::Operation;
using testsupport::QueuedInvocation;
using testsupport::ReceiptHandle;
using testsupport::ReceiveAnswer;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;

constexpr char kSent[] = "The message has been successfully sent to the Feishu robot";

std::string FindingOf(const std::string& severity) {
  return Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":)" + severity);
}

// A kept finding in each of the two forms the queue holds.
std::string FailedInvocation(const std::string& severity) {
  return testsupport::FailedInvocationRecord(SnsPayload(FindingOf(severity)));
}
std::string RedrivenNotification(const std::string& severity) {
  return testsupport::QueuedNotification(FindingOf(severity));
}

class Replay : public BootstrapTest {
 protected:
  static void SetUpTestSuite() {
    BootstrapTest::SetUpTestSuite();
    sqsIdentity_ = ca_->IssueServer(kSqsHost);
  }

  void SetUp() override {
    BootstrapTest::SetUp();
    sqs_ = std::make_unique<testsupport::TlsWebhook>(sqsIdentity_);
    sqs_->SetDefaultResponse(ReceiveAnswer({}));
    proxy_->Route(kSqsHost, sqs_->Port());
  }

  std::vector<std::string> ReplayEnvironment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env =
        Environment("4", {std::string("UNDELIVERED_QUEUE_URL=") + kQueueUrl, "AWS_REGION=us-east-1",
                          "AWS_ACCESS_KEY_ID=" + credentials_.accessKeyId,
                          "AWS_SECRET_ACCESS_KEY=" + credentials_.secretAccessKey,
                          "AWS_SESSION_TOKEN=" + credentials_.sessionToken});
    // An extra entry takes the place of the one of its name.
    for (const std::string& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& set) { return set.starts_with(name); });
      env.push_back(entry);
    }
    return env;
  }

  // One replay request; its result must be a success whatever happened.
  std::vector<std::string> RunReplay(const std::vector<std::string>& env,
                                     std::chrono::milliseconds deadline = 170s) {
    QueuedInvocation invocation;
    invocation.requestId = "replay";
    invocation.payload = R"({"replay":"undelivered"})";
    invocation.deadlineMs = DeadlineIn(deadline);
    auto result = Run({invocation}, env);
    auto posts = api_->Posts();
    EXPECT_EQ(posts.size(), 1u);
    if (!posts.empty()) {
      EXPECT_EQ(posts[0].operation, Operation::Response);
      EXPECT_EQ(posts[0].body, "null");
    }
    return LogMessages(result.err);
  }

  // The SQS operations asked for, in order, each signed as SQS takes it,
  // with the receipt handle or the receive's members after the queue's URL;
  // a receive's visibility timeout is kept in visibilities_ and shown as V.
  std::vector<std::string> SqsCalls() {
    std::vector<std::string> calls;
    const std::string queue = std::string(R"({"QueueUrl":")") + kQueueUrl + "\"";
    for (const auto& request : sqs_->Requests()) {
      EXPECT_EQ(testsupport::Sigv4Problem(request, credentials_, "us-east-1", "sqs"), std::nullopt);
      EXPECT_EQ(request.target, "/");
      EXPECT_EQ(FindHeader(request.headers, "Content-Type"), "application/x-amz-json-1.0");
      EXPECT_EQ(FindHeader(request.headers, "Host"), kSqsHost);
      EXPECT_TRUE(request.body.starts_with(queue)) << request.body;
      // Neither the bot's key nor the secret access key goes to SQS.
      for (const auto& header : request.headers) {
        EXPECT_THAT(header.value, testing::Not(HasSubstr(kKey)));
        EXPECT_THAT(header.value, testing::Not(HasSubstr(credentials_.secretAccessKey)));
      }
      EXPECT_THAT(request.body, testing::Not(HasSubstr(kKey)));
      const std::string operation(FindHeader(request.headers, "X-Amz-Target").value_or("none"));
      std::string members = request.body.substr(std::min(queue.size(), request.body.size()));
      if (operation == "AmazonSQS.ReceiveMessage") members = WithoutVisibility(members);
      calls.push_back(operation + members);
    }
    return calls;
  }

  std::string WithoutVisibility(const std::string& members) {
    const std::string key = R"("VisibilityTimeout":)";
    const auto at = members.find(key);
    if (at == std::string::npos) return members;
    const auto end = members.find(',', at);
    visibilities_.push_back(std::stoi(members.substr(at + key.size(), end - at - key.size())));
    return members.substr(0, at + key.size()) + "V" + members.substr(end);
  }

  // A receive of at most `count` messages.
  static std::string Receive(int count = 1) {
    return R"(AmazonSQS.ReceiveMessage,"MaxNumberOfMessages":)" + std::to_string(count) +
           R"(,"VisibilityTimeout":V,"WaitTimeSeconds":1})";
  }
  static std::string Delete(const std::string& id) {
    return R"(AmazonSQS.DeleteMessage,"ReceiptHandle":")" + ReceiptHandle(id) + "\"}";
  }
  static std::string GiveBack(const std::string& id) {
    return R"(AmazonSQS.ChangeMessageVisibility,"ReceiptHandle":")" + ReceiptHandle(id) +
           R"(","VisibilityTimeout":0})";
  }

  static testsupport::ServerIdentity sqsIdentity_;
  testsupport::AwsCredentials credentials_{
      .accessKeyId = "ASIAQ7EXAMPLE4ROLE",
      .secretAccessKey = "Zq7-canary-AccessKey/7h2+Kx9wPq3Lm5Nb8Vc1Xz4",
      .sessionToken = "IQoJb3JpZ2luX2VjEZq7-canary-SessionToken/4f2a9c+e1b7d3k=="};
  std::unique_ptr<testsupport::TlsWebhook> sqs_;
  std::vector<int> visibilities_;  // of the receives SqsCalls saw, in seconds
};

testsupport::ServerIdentity Replay::sqsIdentity_;

// Both forms of kept finding: one received first, ten at a time once its
// card went through; each card shown, each message deleted, until the
// queue gives no more. Each receive hides its messages for what the run
// has left of its 170 s (less the few kept for its result).
TEST_F(Replay, DeliversWhatTheQueueHoldsAndDeletesIt) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")}), EmptyAnswer(),
                   ReceiveAnswer({RedrivenNotification("7.5"), FailedInvocation("5")}),
                   EmptyAnswer(), EmptyAnswer()});
  EXPECT_THAT(RunReplay(ReplayEnvironment()),
              ElementsAre(kSent, kSent, kSent,
                          "The replay of undelivered findings ended: 3 delivered, 0 dropped, 0 "
                          "still failing, 0 left"));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1), Delete("m1"), Receive(10), Delete("m1"),
                                      Delete("m2"), Receive(10)));
  ASSERT_EQ(visibilities_.size(), 3u);
  EXPECT_LE(visibilities_[0], 167);
  EXPECT_GE(visibilities_[0], 160);
  EXPECT_LE(visibilities_[2], visibilities_[0]);
  auto cards = webhook_->Requests();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].target, std::string("/open-apis/bot/v2/hook/") + kKey);
  EXPECT_THAT(cards[1].body, HasSubstr("Recon:EC2/PortProbeUnprotectedPort"));
}

// A kept finding of 6 KB takes about 9 KB in a receive's answer, its text
// escaped once more in each of the two JSON layers around it: ten of them,
// and ten of 100 KB (quotes and backslashes, escaped at each layer), are
// each read whole, delivered and deleted.
TEST_F(Replay, TakesAFullReceiveOfLargeFindings) {
  const std::string sixKilobytes = SourceFile("bench/instance-finding-6k.json");
  std::string padding;
  while (padding.size() < 100'000) padding += R"(say \"hi\" \\ )";
  const std::string hundredKilobytes = Finding(
      R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8,"note":")" + padding + "\"");
  for (const std::string& finding : {sixKilobytes, hundredKilobytes}) {
    SCOPED_TRACE(finding.size());
    SetUp();
    const std::string kept = testsupport::FailedInvocationRecord(SnsPayload(finding));
    std::vector<testsupport::ScriptedResponse> script = {ReceiveAnswer({kept}), EmptyAnswer(),
                                                         ReceiveAnswer(std::vector(10, kept))};
    for (int i = 0; i < 10; ++i) script.push_back(EmptyAnswer());
    sqs_->SetScript(script);
    EXPECT_GT(script[2].body.size(), 10 * finding.size());
    auto messages = RunReplay(ReplayEnvironment({"WEBHOOK_RATE_LIMIT=off"}));
    EXPECT_EQ(messages.back(),
              "The replay of undelivered findings ended: 11 delivered, 0 dropped, 0 still "
              "failing, 0 left");
    EXPECT_EQ(webhook_->Requests().size(), 11u);
    std::vector<std::string> expected = {Receive(1), Delete("m1"), Receive(10)};
    for (int i = 1; i <= 10; ++i) expected.push_back(Delete("m" + std::to_string(i)));
    expected.push_back(Receive(10));
    EXPECT_EQ(SqsCalls(), expected);
  }
}

// An answer past the bound is a failure that says so, never an answer read
// cut short; it is not asked for again.
TEST_F(Replay, AnAnswerPastTheBoundStopsTheRun) {
  std::string body = R"({"Messages":[{"MessageId":"m1","ReceiptHandle":"h","Body":")";
  body += std::string(63 << 20, 'x');
  sqs_->SetScript({{200, {{"Content-Type", "application/x-amz-json-1.0"}}, body + "\"}]}"}});
  EXPECT_THAT(RunReplay(ReplayEnvironment()),
              ElementsAre("The replay of undelivered findings stopped (the queue cannot be read: "
                          "SQS ReceiveMessage: Post \"https://sqs.us-east-1.amazonaws.com/\": the "
                          "answer is longer than its bound of " +
                          std::to_string(aws::kMaxAnswerBytes) +
                          " bytes): 0 delivered, 0 dropped, 0 still failing, 0 left"));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1)));
  EXPECT_TRUE(webhook_->Requests().empty());
}

// A deletion throttled once is tried again, as the SDKs do: the card is
// posted once and its message deleted, so no later replay posts it again.
TEST_F(Replay, AThrottledDeletionIsTriedAgain) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")}),
                   {400,
                    {{"Content-Type", "application/x-amz-json-1.0"},
                     {"x-amzn-query-error", "AWS.SimpleQueueService.RequestThrottled;Sender"}},
                    R"({"__type":"com.amazon.coral.availability#ThrottlingException",)"
                    R"("message":"Rate exceeded"})"},
                   EmptyAnswer()});
  EXPECT_THAT(RunReplay(ReplayEnvironment()),
              ElementsAre(kSent,
                          "The replay of undelivered findings ended: 1 delivered, 0 "
                          "dropped, 0 still failing, 0 left"));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1), Delete("m1"), Delete("m1"), Receive(10)));
  EXPECT_EQ(webhook_->Requests().size(), 1u);
}

// A refused card stays and the run goes on; a dropped finding and the
// record of a replay request are deleted; a body that keeps no finding is
// left for a person, and so is a record whose payload holds no SNS record.
// The messages that keep no finding are sorted out first; the findings of
// the batch then go out together.
TEST_F(Replay, EachKindOfKeptMessageHasItsFate) {
  sqs_->SetScript(
      {ReceiveAnswer({FailedInvocation("8"), FailedInvocation("2"), "hello",
                      testsupport::FailedInvocationRecord(R"({"replay":"undelivered"})"),
                      RedrivenNotification("9"), testsupport::FailedInvocationRecord("{}")}),
       EmptyAnswer(), EmptyAnswer(), EmptyAnswer()});
  webhook_->SetScript({{200, {}, R"({"code":19024,"msg":"Key Words Not Found"})"}});
  EXPECT_THAT(
      RunReplay(ReplayEnvironment()),
      ElementsAre(
          "The kept message \"m3\" is left in the queue: it is not a JSON object",
          "The kept message \"m4\" is the record of a replay request; it is deleted",
          "The kept message \"m6\" is left in the queue: its payload holds no SNS record",
          "An error occurred while sending a message to the Feishu robot, code: 19024, msg: Key "
          "Words Not Found",
          kSent,
          "The replay of undelivered findings ended: 1 delivered, 2 dropped, 1 still failing, 2 "
          "left"));
  EXPECT_THAT(SqsCalls(),
              ElementsAre(Receive(1), Delete("m4"), Delete("m2"), Delete("m5"), Receive(10)));
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

// With digests, the kept findings of one batch go out as the queue's
// would: one digest of three, its findings deleted after it was shown.
TEST_F(Replay, KeptFindingsOfABatchShareADigest) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8"), RedrivenNotification("7.5"),
                                  FailedInvocation("5"), FailedInvocation("2")}),
                   EmptyAnswer()});
  auto env = ReplayEnvironment();
  env.push_back("STORM_DIGEST=3");
  EXPECT_THAT(RunReplay(env),
              ElementsAre(kSent, "The digest card of 3 findings has been delivered",
                          "The replay of undelivered findings ended: 3 delivered, 1 dropped, 0 "
                          "still failing, 0 left"));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1), Delete("m1"), Delete("m2"), Delete("m3"),
                                      Delete("m4"), Receive(10)));
  auto cards = webhook_->Requests();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_THAT(cards[0].body, HasSubstr(R"("content":"3 GuardDuty findings")"));
}

// During an outage of the webhook a replay spends one receive: it tries
// one finding, and the cause is not mended, so it stops there.
TEST_F(Replay, DuringAnOutageAReplayReceivesOneMessage) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")})});
  ScriptedResponse reset;
  reset.fault = testsupport::WebhookFault::kResetConnection;
  webhook_->SetScript({reset});
  auto messages = RunReplay(ReplayEnvironment());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[1], HasSubstr("): 0 delivered, 0 dropped, 1 still failing, 0 left"));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1)));
}

// No answer from the webhook after a card went through: the cause is not
// mended, so the run stops at that finding, deletes it not, and gives back
// what it did not try.
TEST_F(Replay, AWebhookStillDownStopsTheRun) {
  sqs_->SetScript(
      {ReceiveAnswer({FailedInvocation("8")}), EmptyAnswer(),
       ReceiveAnswer({FailedInvocation("8"), FailedInvocation("8"), RedrivenNotification("8")}),
       EmptyAnswer(), EmptyAnswer()});
  ScriptedResponse reset;
  reset.fault = testsupport::WebhookFault::kResetConnection;
  webhook_->SetScript({{}, reset});
  auto messages = RunReplay(ReplayEnvironment());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], kSent);
  messages.erase(messages.begin());
  EXPECT_THAT(messages[0],
              HasSubstr("An error occurred while sending the request to the Feishu robot"));
  // The reset comes on the connection the first card opened: no post is
  // sent again on a fresh one.
  EXPECT_THAT(messages[1], HasSubstr("The replay of undelivered findings stopped (Post "
                                     "\"https://open.feishu.cn/open-apis/bot/v2/hook/***\": "
                                     "necessary data rewind wasn't possible)"));
  EXPECT_THAT(messages[1], HasSubstr("): 1 delivered, 0 dropped, 1 still failing, 2 left"));
  EXPECT_THAT(messages[1], testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(SqsCalls(),
              ElementsAre(Receive(1), Delete("m1"), Receive(10), GiveBack("m2"), GiveBack("m3")));
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

// An answer that lays the refusal on the bot (gone, barred, broken, or
// refusing the signature or the function's address) holds for every card:
// the run stops at the first, with one post, says why, and leaves every
// message in the queue, the one tried hidden until a later replay, the
// rest of its receive given back.
TEST_F(Replay, ABotThatRefusesEveryCardStopsTheRun) {
  const std::string status = "An error occurred while sending a message to the Feishu robot, ";
  struct Case {
    ScriptedResponse answer;
    std::string line;
    std::string why;
  };
  const Case cases[] = {
      {{404}, status + "status code: 404", "status code 404"},
      {{410}, status + "status code: 410", "status code 410"},
      {{401}, status + "status code: 401", "status code 401"},
      {{403}, status + "status code: 403", "status code 403"},
      {{503}, status + "status code: 503", "status code 503"},
      {{200, {}, R"({"code":19022,"msg":"ip not allowed"})"},
       status + "code: 19022, msg: ip not allowed",
       "code 19022"},
      {{200, {}, R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour"})"},
       status + "code: 19021, msg: sign match fail or timestamp is not within one hour",
       "code 19021"},
  };
  // The summary line of a run that the bot's answer stopped.
  auto stopped = [](const std::string& why, const std::string& counts) {
    return "The replay of undelivered findings stopped (the Feishu robot refuses every card: " +
           why + "): " + counts;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")}),
                     ReceiveAnswer({RedrivenNotification("9")}), EmptyAnswer()});
    webhook_->SetScript({c.answer, {200}});
    EXPECT_THAT(
        RunReplay(ReplayEnvironment()),
        ElementsAre(c.line, stopped(c.why, "0 delivered, 0 dropped, 1 still failing, 0 left")));
    EXPECT_EQ(webhook_->Requests().size(), 1u);
    EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1)));
  }

  // After a card went through, the rest of a receive of ten is given back.
  SetUp();
  sqs_->SetScript(
      {ReceiveAnswer({FailedInvocation("8")}), EmptyAnswer(),
       ReceiveAnswer({FailedInvocation("8"), RedrivenNotification("9"), FailedInvocation("7")})});
  webhook_->SetScript({{200}, {404}, {200}, {200}});
  EXPECT_THAT(
      RunReplay(ReplayEnvironment()),
      ElementsAre(kSent, status + "status code: 404",
                  stopped("status code 404", "1 delivered, 0 dropped, 1 still failing, 2 left")));
  EXPECT_EQ(webhook_->Requests().size(), 2u);
  EXPECT_THAT(SqsCalls(),
              ElementsAre(Receive(1), Delete("m1"), Receive(10), GiveBack("m2"), GiveBack("m3")));
}

// A refusal that may hold for this card alone (its size, its text, a
// redirect not followed) counts for its finding, and the run goes on.
TEST_F(Replay, ARefusalOfOneCardLetsTheNextBeTried) {
  const ScriptedResponse refusals[] = {
      {400}, {413}, {302}, {200, {}, R"({"code":9499,"msg":"Bad Request"})"}};
  for (const ScriptedResponse& refusal : refusals) {
    SCOPED_TRACE(refusal.status);
    SetUp();
    sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")}),
                     ReceiveAnswer({RedrivenNotification("9")}), EmptyAnswer()});
    webhook_->SetScript({refusal, {200}});
    auto messages = RunReplay(ReplayEnvironment());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], kSent);
    EXPECT_EQ(messages[2],
              "The replay of undelivered findings ended: 1 delivered, 0 dropped, 1 still failing, "
              "0 left");
    EXPECT_EQ(webhook_->Requests().size(), 2u);
    EXPECT_THAT(SqsCalls(), ElementsAre(Receive(1), Receive(1), Delete("m1"), Receive(10)));
  }
}

// Whatever keeps the queue from being read, the replay request succeeds
// and its line says why.
TEST_F(Replay, AnUnreadableQueueStillSucceeds) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string why;
  };
  const Case cases[] = {
      {"access_denied",
       {},
       "the queue cannot be read: SQS ReceiveMessage: status 400: AccessDenied: User: "
       "arn:aws:sts::123456789012:assumed-role/fn-role/fn is not authorized to perform: "
       "sqs:receivemessage on resource"},
      {"no_queue", {"UNDELIVERED_QUEUE_URL="}, "UNDELIVERED_QUEUE_URL is not set"},
      {"no_credentials", {"AWS_ACCESS_KEY_ID="}, "the queue cannot be read: SQS ReceiveMessage: "},
  };
  for (const Case& c : cases) {
    SetUp();
    sqs_->SetScript({{400,
                      {{"Content-Type", "application/x-amz-json-1.0"},
                       {"x-amzn-query-error", "AccessDenied;Sender"}},
                      R"({"__type":"com.amazon.coral.service#AccessDenied","message":"User: )"
                      R"(arn:aws:sts::123456789012:assumed-role/fn-role/fn is not authorized to )"
                      R"(perform: sqs:receivemessage on resource"})"}});
    auto messages = RunReplay(ReplayEnvironment(c.env));
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_THAT(messages[0], HasSubstr("The replay of undelivered findings stopped (" + c.why))
        << c.name;
    EXPECT_THAT(messages[0], HasSubstr("): 0 delivered, 0 dropped, 0 still failing, 0 left"))
        << c.name;
    EXPECT_TRUE(webhook_->Requests().empty()) << c.name;
  }
}

// Less time than a receive and one finding typically need: the queue is
// not even read.
TEST_F(Replay, ANearDeadlineReadsNothing) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")})});
  EXPECT_THAT(RunReplay(ReplayEnvironment(), 1500ms),
              ElementsAre("The replay of undelivered findings stopped (the invocation's deadline "
                          "is near): 0 delivered, 0 dropped, 0 still failing, 0 left"));
  EXPECT_TRUE(sqs_->Requests().empty());
}

// Another payload without records takes the path it always took.
TEST_F(Replay, OtherPayloadsAreNoReplayRequest) {
  auto result = RunOne(R"({"replay":"everything"})", "4");
  auto posts = api_->Posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].operation, Operation::Error);
  EXPECT_THAT(posts[0].body, HasSubstr("stackTrace"));
  EXPECT_TRUE(sqs_->Requests().empty());
}

}  // namespace
}  // namespace systemtest
