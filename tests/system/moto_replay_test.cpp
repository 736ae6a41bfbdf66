// The replay against moto's SQS in server mode, spoken to over plain HTTP
// at AWS_ENDPOINT_URL_SQS: the requests as a real implementation of the
// JSON protocol takes them, and what is left in the queue afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sqs_answers.h"
#include "tests/system/bootstrap_harness.h"
#include "tests/system/moto_server.h"

namespace systemtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kScript[] = SOURCE_ROOT "/tests/system/moto_queue.py";

std::string FindingOf(const std::string& severity) {
  return Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":)" + severity);
}

class MotoReplay : public BootstrapTest {
 protected:
  void SetUp() override {
    if (!HaveMoto()) GTEST_SKIP() << "no python3 with moto and boto3";
    BootstrapTest::SetUp();
    moto_.Start();
  }

  std::string Helper(std::vector<std::string> args) const { return moto_.Helper(kScript, args); }

  std::vector<std::string> RunReplay(const std::string& queueUrl) {
    testsupport::QueuedInvocation invocation;
    invocation.payload = R"({"replay":"undelivered"})";
    invocation.deadlineMs = DeadlineIn(170s);
    auto result =
        Run({invocation},
            Environment("4", {"UNDELIVERED_QUEUE_URL=" + queueUrl,
                              "AWS_ENDPOINT_URL_SQS=" + moto_.Endpoint(), "AWS_REGION=us-east-1",
                              "AWS_ACCESS_KEY_ID=AKIAMOTO", "AWS_SECRET_ACCESS_KEY=moto"}));
    EXPECT_EQ(api_->Posts().at(0).body, "null");
    return LogMessages(result.err);
  }

  MotoServer moto_;
};

// Delivered findings are deleted; a body that keeps none stays, hidden for
// the visibility timeout the replay asked for.
TEST_F(MotoReplay, DeletesWhatItDeliveredAndKeepsTheRest) {
  const std::string queue =
      Helper({"create", testsupport::FailedInvocationRecord(SnsPayload(FindingOf("8"))),
              testsupport::QueuedNotification(FindingOf("7")), "hello"});
  auto messages = RunReplay(queue);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "The replay of undelivered findings ended: 2 delivered, 0 dropped, 0 still failing, 1 "
            "left");
  EXPECT_EQ(webhook_->Requests().size(), 2u);
  EXPECT_EQ(Helper({"count", queue}), "0 1");
}

// What the findings rule could not publish, kept by EventBridge as the
// event itself: delivered as its card, and deleted.
TEST_F(MotoReplay, DeliversTheEventThatTheRuleKeptAndDeletesIt) {
  const std::string queue =
      Helper({"create", SourceFile("tests/system/data/findings/instance-malware-ebs-scan.json")});
  auto messages = RunReplay(queue);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "The replay of undelivered findings ended: 1 delivered, 0 dropped, 0 still failing, 0 "
            "left");
  ASSERT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_THAT(webhook_->Requests()[0].body, HasSubstr("Execution:EC2/MaliciousFile"));
  EXPECT_EQ(Helper({"count", queue}), "0 0");
}

// A webhook still down: the run receives one finding, which stays hidden;
// the other is not received, so its receives are not spent.
TEST_F(MotoReplay, ReceivesOnlyWhatItTriesDuringAnOutage) {
  const std::string queue =
      Helper({"create", testsupport::FailedInvocationRecord(SnsPayload(FindingOf("8"))),
              testsupport::FailedInvocationRecord(SnsPayload(FindingOf("9")))});
  testsupport::ScriptedResponse reset;
  reset.fault = testsupport::WebhookFault::kResetConnection;
  webhook_->SetScript({reset});
  auto messages = RunReplay(queue);
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), HasSubstr("): 0 delivered, 0 dropped, 1 still failing, 0 left"));
  EXPECT_EQ(Helper({"count", queue}), "1 1");
}

// After an outage of the webhook, 20 kept findings: the first replay
// delivers every one, paced to the bot's limits, and empties the queue.
TEST_F(MotoReplay, DeliversTwentyKeptFindingsAndEmptiesTheQueue) {
  std::vector<std::string> args = {"create"};
  for (int i = 0; i < 20; ++i) {
    args.push_back(testsupport::FailedInvocationRecord(SnsPayload(FindingOf("8"))));
  }
  const std::string queue = Helper(args);
  auto messages = RunReplay(queue);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "The replay of undelivered findings ended: 20 delivered, 0 dropped, 0 still failing, 0 "
            "left");
  EXPECT_EQ(webhook_->Requests().size(), 20u);
  EXPECT_EQ(Helper({"count", queue}), "0 0");
}

}  // namespace
}  // namespace systemtest
