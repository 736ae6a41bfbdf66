// The built function at the timeouts a function may be given, from
// Lambda's default of 3 s to its ceiling of 15 minutes, with the key in the
// environment and in a Secrets Manager secret: one finding, a batch of the
// buffer queue with and without digests, and a replay of the queue of
// undelivered findings. Whatever the timeout, every card the bot's limits
// allow in time is delivered, none is posted after the deadline, and every
// finding not delivered is named in the batch's answer or kept in the queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/sqs_answers.h"
#include "tests/system/secrets_fixture.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::EmptyAnswer;
using testsupport::kQueueUrl;
using testsupport::kSqsHost;
using testsupport::Operation;
using testsupport::QueuedInvocation;
using testsupport::ReceiveAnswer;

constexpr char kStoredKey[] = "d1e2f3a4-stored-key-0042";

std::string FindingNumber(int i) {
  return Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8,"id":"f-)" +
                 std::to_string(i) +
                 R"(","resource":{"resourceType":"Instance","instanceDetails":{"instanceId":"i-)" +
                 std::to_string(i) + R"("}})");
}

std::vector<std::string> BatchOfTen() {
  std::vector<std::string> bodies;
  for (int i = 0; i < 10; ++i) bodies.push_back(QueuedNotificationBody(FindingNumber(i)));
  return bodies;
}

// The function's timeout, and whether the key comes from the secret.
using Setting = std::tuple<int, bool>;

class Timeouts : public SecretsTest, public testing::WithParamInterface<Setting> {
 protected:
  static void SetUpTestSuite() {
    SecretsTest::SetUpTestSuite();
    sqsIdentity_ = ca_->IssueServer(kSqsHost);
  }

  void SetUp() override {
    SecretsTest::SetUp();
    sqs_ = std::make_unique<testsupport::TlsWebhook>(sqsIdentity_);
    sqs_->SetDefaultResponse(ReceiveAnswer({}));
    proxy_->Route(kSqsHost, sqs_->Port());
    secrets_->SetDefaultResponse(SecretValueAnswer(SecretText(kStoredKey)));
  }

  std::chrono::seconds Timeout() const { return std::chrono::seconds(std::get<0>(GetParam())); }
  bool FromSecret() const { return std::get<1>(GetParam()); }

  // One invocation of `payload` with the function's timeout, the threshold
  // 4, the queue of undelivered findings and the role's credentials.
  void Invoke(const std::string& payload, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {std::string("UNDELIVERED_QUEUE_URL=") + kQueueUrl};
    env.insert(env.end(), extra.begin(), extra.end());
    if (FromSecret()) {
      env = SecretsEnvironment("4", env);
    } else {
      for (std::string entry :
           {std::string("AWS_REGION=") + kRegion, "AWS_ACCESS_KEY_ID=" + credentials_.accessKeyId,
            "AWS_SECRET_ACCESS_KEY=" + credentials_.secretAccessKey}) {
        env.push_back(entry);
      }
      env = Environment("4", env);
    }
    QueuedInvocation invocation = testsupport::QueuedPayload("timed", payload);
    invocation.timeout = Timeout();
    result_ = Run({invocation}, env);
    ExpectNothingAfterTheDeadline();
  }

  // Every card, and the invocation's result, came before the deadline; the
  // key was the one the setting gives.
  void ExpectNothingAfterTheDeadline() {
    const auto requests = api_->Requests();
    ASSERT_GE(requests.size(), 2u) << result_.err;
    ASSERT_EQ(requests[0].operation, Operation::Next);
    const auto deadline = requests[0].at + Timeout();
    const std::string key = FromSecret() ? kStoredKey : kKey;
    for (const auto& card : webhook_->Requests()) {
      EXPECT_LT(card.at, deadline);
      EXPECT_EQ(card.target, "/open-apis/bot/v2/hook/" + key);
    }
    ASSERT_EQ(api_->Posts().size(), 1u) << result_.err;
    EXPECT_LT(api_->Posts()[0].at, deadline);
  }

  std::string Answer() const { return api_->Posts().at(0).body; }

  static testsupport::ServerIdentity sqsIdentity_;
  std::unique_ptr<testsupport::TlsWebhook> sqs_;
  testsupport::ProcessResult result_;
};

testsupport::ServerIdentity Timeouts::sqsIdentity_;

TEST_P(Timeouts, OneFindingIsDelivered) {
  Invoke(SnsPayload(FindingNumber(1)));
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_EQ(api_->Posts().at(0).operation, Operation::Response);
  EXPECT_EQ(Answer(), "null") << result_.err;
}

// The bot takes 5 cards in 2 s: with 3 s, the other five would have to
// wait past the time left and are named; with 10 s and more all ten go.
TEST_P(Timeouts, ABatchOfTenIsDeliveredOrNamed) {
  webhook_->SetRateLimits({{5, 2000ms}}, {.body = R"({"code":11232,"msg":"frequency limited"})"});
  Invoke(SqsPayload(BatchOfTen()), {"WEBHOOK_RATE_LIMIT=5/2"});
  const std::size_t delivered = Timeout() < 10s ? 5 : 10;
  const auto cards = webhook_->Requests();
  ASSERT_EQ(cards.size(), delivered) << result_.err;
  for (const auto& card : cards) EXPECT_FALSE(card.refusedForRate);
  std::string named;
  for (std::size_t i = delivered; i < 10; ++i) {
    named += std::string(named.empty() ? "" : ",") + R"({"itemIdentifier":"m)" + std::to_string(i) +
             R"("})";
  }
  EXPECT_EQ(Answer(), R"({"batchItemFailures":[)" + named + "]}") << result_.err;
}

TEST_P(Timeouts, ABatchOfTenInDigestsIsDelivered) {
  Invoke(SqsPayload(BatchOfTen()), {"STORM_DIGEST=3"});
  EXPECT_EQ(Answer(), R"({"batchItemFailures":[]})") << result_.err;
  EXPECT_FALSE(webhook_->Requests().empty());
  int inDigests = 0;
  for (const std::string& line : LogMessages(result_.err)) {
    if (line.starts_with("The digest card of ")) inDigests += std::stoi(line.substr(19));
  }
  EXPECT_EQ(inDigests, 10) << result_.err;
}

// Three kept findings: one received first, then two; each delivered and
// its message deleted.
TEST_P(Timeouts, AReplayOfThreeDeliversThem) {
  const auto kept = [](int i) {
    return testsupport::FailedInvocationRecord(SnsPayload(FindingNumber(i)));
  };
  sqs_->SetScript({ReceiveAnswer({kept(1)}), EmptyAnswer(), ReceiveAnswer({kept(2), kept(3)}),
                   EmptyAnswer(), EmptyAnswer()});
  Invoke(R"({"replay":"undelivered"})");
  EXPECT_EQ(Answer(), "null");
  EXPECT_EQ(webhook_->Requests().size(), 3u);
  const auto lines = LogMessages(result_.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(": 3 delivered, 0 dropped, 0 still failing, 0 left"));
  int deleted = 0;
  for (const auto& request : sqs_->Requests()) {
    deleted +=
        testsupport::FindHeader(request.headers, "X-Amz-Target") == "AmazonSQS.DeleteMessage";
  }
  EXPECT_EQ(deleted, 3);
}

INSTANTIATE_TEST_SUITE_P(LambdaTimeouts, Timeouts,
                         testing::Combine(testing::Values(3, 10, 30, 60, 180, 900),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<Setting>& info) {
                           return std::to_string(std::get<0>(info.param)) + "s_" +
                                  (std::get<1>(info.param) ? "secret" : "environment");
                         });

}  // namespace
}  // namespace systemtest
