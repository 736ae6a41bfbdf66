// The replay of the queue of undelivered findings: the built function as a
// process, asked {"replay":"undelivered"}, against a local SQS over TLS
// through the proxy (its answers in the shapes moto's server gives), each
// of its requests checked for a valid signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
constexpr char kReceive[] =
    R"(,"MaxNumberOfMessages":10,"VisibilityTimeout":300,"WaitTimeSeconds":1})";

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
  // with the receipt handle or the receive's members after the queue's URL.
  std::vector<std::string> SqsCalls() const {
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
      calls.push_back(operation + request.body.substr(std::min(queue.size(), request.body.size())));
    }
    return calls;
  }

  static std::string Receive() { return std::string("AmazonSQS.ReceiveMessage") + kReceive; }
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
};

testsupport::ServerIdentity Replay::sqsIdentity_;

// Both forms of kept finding, over two batches: each card shown, each
// message deleted, until the queue gives no more.
TEST_F(Replay, DeliversWhatTheQueueHoldsAndDeletesIt) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8"), RedrivenNotification("7.5")}),
                   EmptyAnswer(), EmptyAnswer(), ReceiveAnswer({FailedInvocation("5")}),
                   EmptyAnswer()});
  EXPECT_THAT(RunReplay(ReplayEnvironment()),
              ElementsAre(kSent, kSent, kSent,
                          "The replay of undelivered findings ended: 3 delivered, 0 dropped, 0 "
                          "still failing, 0 left"));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(), Delete("m1"), Delete("m2"), Receive(),
                                      Delete("m1"), Receive()));
  auto cards = webhook_->Requests();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].target, std::string("/open-apis/bot/v2/hook/") + kKey);
  EXPECT_THAT(cards[1].body, HasSubstr("Recon:EC2/PortProbeUnprotectedPort"));
}

// A refused card stays and the run goes on; a dropped finding and the
// record of a replay request are deleted; a body that keeps no finding is
// left for a person, and so is a record whose payload holds no SNS record.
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
          "An error occurred while sending a message to the Feishu robot, code: 19024, msg: Key "
          "Words Not Found",
          "The kept message m3 is left in the queue: it is not a JSON object",
          "The kept message m4 is the record of a replay request; it is deleted", kSent,
          "The kept message m6 is left in the queue: its payload holds no SNS record",
          "The replay of undelivered findings ended: 1 delivered, 2 dropped, 1 still failing, 2 "
          "left"));
  EXPECT_THAT(SqsCalls(),
              ElementsAre(Receive(), Delete("m2"), Delete("m4"), Delete("m5"), Receive()));
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

// No answer from the webhook: the cause is not mended, so the run stops at
// the first finding, deletes nothing, and gives back what it did not try.
TEST_F(Replay, AWebhookStillDownStopsTheRun) {
  sqs_->SetScript(
      {ReceiveAnswer({FailedInvocation("8"), FailedInvocation("8"), RedrivenNotification("8")}),
       EmptyAnswer(), EmptyAnswer()});
  ScriptedResponse reset;
  reset.fault = testsupport::WebhookFault::kResetConnection;
  webhook_->SetScript({reset});
  auto messages = RunReplay(ReplayEnvironment());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0],
              HasSubstr("An error occurred while sending the request to the Feishu robot"));
  EXPECT_THAT(messages[1], HasSubstr("The replay of undelivered findings stopped (Post "
                                     "\"https://open.feishu.cn/open-apis/bot/v2/hook/***\": "
                                     "Empty reply from server)"));
  EXPECT_THAT(messages[1], HasSubstr("): 0 delivered, 0 dropped, 1 still failing, 2 left"));
  EXPECT_THAT(messages[1], testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(SqsCalls(), ElementsAre(Receive(), GiveBack("m2"), GiveBack("m3")));
  EXPECT_EQ(webhook_->Requests().size(), 1u);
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

// Less time than one finding needs: the queue is not even read.
TEST_F(Replay, ANearDeadlineReadsNothing) {
  sqs_->SetScript({ReceiveAnswer({FailedInvocation("8")})});
  EXPECT_THAT(RunReplay(ReplayEnvironment(), 85s),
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
