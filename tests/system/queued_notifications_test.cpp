// The built function invoked by the event source mapping of the stack's
// queue: records of one SQS message each, whose body is the SNS
// notification that the findings topic delivered to the queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testing::HasSubstr;
using testsupport::Operation;
using testsupport::QueuedInvocation;

// An event source mapping's event of one record with `body`.
std::string SqsPayload(const std::string& body) {
  return systemtest::SqsPayload({body}, {"059f36b4-87a3-44ab-83d2-661975830a7d"});
}

QueuedInvocation Invocation(std::string requestId, std::string payload) {
  return testsupport::QueuedPayload(std::move(requestId), std::move(payload));
}

class QueuedNotifications : public BootstrapTest {};

// Each message, from the topic or from the queue, gives the same lines,
// the same card and the same result.
TEST_F(QueuedNotifications, RecordsAreHandledAsTheTopicsNotifications) {
  const std::vector<std::string> messages = {
      Finding(
          R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8,)"
          R"("resource":{"resourceType":"Instance","instanceDetails":{"instanceId":"i-0abc"}})"),
      Finding(R"("type":"T","severity":8,"resource":{"resourceType":"S3Bucket"})"),
      Finding(R"("type":"Low","severity":2,"resource":{"resourceType":"S3Bucket"})"),
      "not json",
      R"({"version":0})",
      // Empty findings, posted or dropped by the threshold as any other.
      "{}",
      "null",
  };
  struct Run {
    testsupport::ProcessResult result;
    std::vector<testsupport::RecordedRequest> posts;
    std::vector<std::string> cards;
  };
  for (const std::string threshold : {"4", "0"}) {
    SCOPED_TRACE(threshold);
    auto serve = [&](auto payloadOf) {
      SetUp();
      std::vector<QueuedInvocation> invocations;
      for (const std::string& message : messages) {
        invocations.push_back(Invocation("message", payloadOf(message)));
      }
      Run run{BootstrapTest::Run(invocations, Environment(threshold)), api_->Posts(), {}};
      for (const auto& request : webhook_->Requests()) run.cards.push_back(request.body);
      return run;
    };
    const Run topic = serve([](const std::string& m) { return SnsPayload(m); });
    const Run queue =
        serve([](const std::string& m) { return SqsPayload(QueuedNotificationBody(m)); });

    EXPECT_EQ(queue.result.out, topic.result.out);
    EXPECT_EQ(queue.cards, topic.cards);
    // At 0, the low finding and the two empty ones too.
    ASSERT_EQ(topic.cards.size(), threshold == "4" ? 2u : 5u);
    ASSERT_EQ(queue.posts.size(), messages.size());
    // What fails an invocation from the topic is a message the queue's batch
    // answer names, with the lines of the batch beside the topic's own.
    auto topicLines = LogMessages(topic.result.err);
    std::erase_if(topicLines, [](const std::string& line) { return line.starts_with("{"); });
    auto queueLines = LogMessages(queue.result.err);
    std::erase_if(queueLines, [](const std::string& line) {
      return line.starts_with("The batch of 1 messages: ") ||
             line.starts_with("The finding of SQS message ");
    });
    EXPECT_EQ(queueLines, topicLines);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(queue.posts[i].operation, Operation::Response) << i;
      const bool failed = topic.posts[i].operation == Operation::Error;
      EXPECT_EQ(
          queue.posts[i].body,
          failed
              ? R"({"batchItemFailures":[{"itemIdentifier":"059f36b4-87a3-44ab-83d2-661975830a7d"}]})"
              : R"({"batchItemFailures":[]})")
          << i;
    }
    EXPECT_EQ(topic.posts[3].operation, Operation::Error);
  }
}

// A record whose body is not an SNS notification is named in the batch's
// answer, with a line that says why; nothing on standard output for it,
// nothing posted. A payload that is no SQS event fails the invocation.
TEST_F(QueuedNotifications, MalformedBodyIsNamedInTheAnswer) {
  const std::string finding = Finding(R"("type":"T","severity":8)");
  struct Case {
    const char* name;
    std::string body;
    std::string says;
  };
  std::string badTimestamp = QueuedNotificationBody(finding);
  badTimestamp.replace(badTimestamp.find("2024-04-23T03:19:41.275Z"), 24, "yesterday at noon");
  const Case cases[] = {
      {"not_json", "not json", "(SyntaxError: "},
      {"raw_delivery", finding, R"((NotificationError: )"},
      {"other_type", R"({"Type":"SubscriptionConfirmation","Message":"{}"})",
       R"("Type" "SubscriptionConfirmation")"},
      {"message_not_text", R"({"Type":"Notification","Message":{}})", "(TypeError: "},
      {"bad_timestamp", badTimestamp, "RFC 3339"},
      {"empty_object", "{}", R"(("Type" missing))"},
      {"null", "null", R"(("Type" missing))"},
      // Its line break escaped, the type writes no line of its own.
      {"line_break_in_type",
       R"({"Type":"\n2024/05/06 13:04:05 The batch of 1 messages: 9999999 findings delivered"})",
       R"(("Type" "\n2024/05/06 13:04:05 The batch of 1 messages: 9999999 findings d"...))"},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string good = QueuedNotificationBody(finding);
    auto result =
        Run({Invocation("batch", systemtest::SqsPayload({c.body, good}, {"bad", "good"}))},
            Environment("4"));
    EXPECT_EQ(result.out, "serverity:  8\nMissing or invalid resourceType\n") << c.name;
    auto logged = LogMessages(result.err);
    ASSERT_EQ(logged.size(), 4u) << c.name << result.err;
    // As a message that is no finding, counted with them.
    EXPECT_THAT(logged[0],
                testing::StartsWith("Failed to load message: the body of SQS message \"bad\": "))
        << c.name;
    EXPECT_EQ(logged[1], "The message has been successfully sent to the Feishu robot");
    EXPECT_EQ(logged[2],
              "The batch of 2 messages: 1 findings delivered, 0 dropped, 1 not delivered");
    EXPECT_THAT(logged[3],
                testing::StartsWith("The finding of SQS message \"bad\" was not delivered and "
                                    "is left to the queue ("))
        << c.name;
    EXPECT_THAT(logged[3], HasSubstr(c.says)) << c.name;
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    EXPECT_EQ(posts[0].operation, Operation::Response) << c.name;
    EXPECT_EQ(posts[0].body, R"({"batchItemFailures":[{"itemIdentifier":"bad"}]})") << c.name;
    EXPECT_EQ(webhook_->Requests().size(), 1u) << c.name;
  }

  SetUp();
  const std::string good = SqsPayload(QueuedNotificationBody(finding));
  auto result = Run(
      {Invocation("bad", R"({"Records":[{"messageId":"m","body":{},"eventSource":"aws:sqs"}]})"),
       Invocation("good", good)},
      Environment("4"));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].operation, Operation::Error);
  EXPECT_THAT(posts[0].body, HasSubstr(R"("errorType":"TypeError")"));
  EXPECT_EQ(posts[1].operation, Operation::Response);
}

}  // namespace
}  // namespace systemtest
