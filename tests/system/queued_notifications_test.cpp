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

// The notification as SNS writes it into a subscribed queue without raw
// message delivery.
std::string QueuedNotificationBody(std::string_view message) {
  std::string body = R"({"Type":"Notification","MessageId":"5f0e7c3a-1b2d-5e8f-9a0b-3c4d5e6f7a8b",)"
                     R"("TopicArn":"arn:aws:sns:us-east-1:123456789012:findings","Message":)";
  json::AppendQuoted(body, message);
  body +=
      R"(,"Timestamp":"2024-04-23T03:19:41.275Z","SignatureVersion":"1","Signature":"c2lnbmF0dXJl",)"
      R"("SigningCertURL":"https://sns.us-east-1.amazonaws.com/SimpleNotificationService-0000.pem",)"
      R"("UnsubscribeURL":"https://sns.us-east-1.amazonaws.com/?Action=Unsubscribe"})";
  return body;
}

// An event source mapping's event of one record with `body`.
std::string SqsPayload(std::string_view body) {
  std::string payload = R"({"Records":[{"messageId":"059f36b4-87a3-44ab-83d2-661975830a7d",)"
                        R"("receiptHandle":"AQEBwJnKyrHigUMZj6rYigCgxlaS3SLy0a","body":)";
  json::AppendQuoted(payload, body);
  payload +=
      R"(,"attributes":{"ApproximateReceiveCount":"1","SentTimestamp":"1713842381275",)"
      R"("SenderId":"AIDAIENQZJOLO23YVJ4VO","ApproximateFirstReceiveTimestamp":"1713842381280"},)"
      R"("messageAttributes":{},"md5OfBody":"e4e68fb7bd0e697a0ae8f1bb342846b3",)"
      R"("eventSource":"aws:sqs","eventSourceARN":"arn:aws:sqs:us-east-1:123456789012:buffer",)"
      R"("awsRegion":"us-east-1"}]})";
  return payload;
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
  };
  struct Run {
    testsupport::ProcessResult result;
    std::vector<testsupport::RecordedRequest> posts;
    std::vector<std::string> cards;
  };
  auto serve = [&](auto payloadOf) {
    SetUp();
    std::vector<QueuedInvocation> invocations;
    for (const std::string& message : messages) {
      invocations.push_back(Invocation("message", payloadOf(message)));
    }
    Run run{BootstrapTest::Run(invocations, Environment("4")), api_->Posts(), {}};
    for (const auto& request : webhook_->Requests()) run.cards.push_back(request.body);
    return run;
  };
  const Run topic = serve([](const std::string& m) { return SnsPayload(m); });
  const Run queue =
      serve([](const std::string& m) { return SqsPayload(QueuedNotificationBody(m)); });

  EXPECT_EQ(queue.result.out, topic.result.out);
  EXPECT_EQ(LogMessages(queue.result.err), LogMessages(topic.result.err));
  EXPECT_EQ(queue.cards, topic.cards);
  ASSERT_EQ(topic.cards.size(), 2u);
  ASSERT_EQ(queue.posts.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(queue.posts[i].operation, topic.posts[i].operation) << i;
    EXPECT_EQ(queue.posts[i].body, topic.posts[i].body) << i;
  }
  EXPECT_EQ(queue.posts[3].operation, Operation::Error);
}

// A record whose body is not an SNS notification fails the invocation as a
// payload that is not an SNS event does: the error record alone, nothing
// on standard output, nothing posted; the next invocation is served.
TEST_F(QueuedNotifications, MalformedBodyFailsTheInvocation) {
  const std::string finding = Finding(R"("type":"T","severity":8)");
  struct Case {
    const char* name;
    std::string payload;
    std::string errorType;
    std::string says;
  };
  std::string badTimestamp = QueuedNotificationBody(finding);
  badTimestamp.replace(badTimestamp.find("2024-04-23T03:19:41.275Z"), 24, "yesterday at noon");
  const Case cases[] = {
      {"not_json", SqsPayload("not json"), "SyntaxError", ""},
      {"raw_delivery", SqsPayload(finding), "NotificationError", R"(\"Type\" missing)"},
      {"other_type", SqsPayload(R"({"Type":"SubscriptionConfirmation","Message":"{}"})"),
       "NotificationError", R"(\"Type\" \"SubscriptionConfirmation\")"},
      {"message_not_text", SqsPayload(R"({"Type":"Notification","Message":{}})"), "TypeError", ""},
      {"bad_timestamp", SqsPayload(badTimestamp), "TimestampError", "RFC 3339"},
      {"body_not_text", R"({"Records":[{"messageId":"m","body":{},"eventSource":"aws:sqs"}]})",
       "TypeError", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string good = SqsPayload(QueuedNotificationBody(finding));
    auto result = Run({Invocation("bad", c.payload), Invocation("good", good)}, Environment("4"));
    EXPECT_EQ(result.out, "serverity:  8\nMissing or invalid resourceType\n") << c.name;
    auto logged = LogMessages(result.err);
    ASSERT_EQ(logged.size(), 2u) << c.name << result.err;
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 2u) << c.name;
    EXPECT_EQ(posts[0].operation, Operation::Error) << c.name;
    EXPECT_EQ(posts[0].body, logged[0]) << c.name;
    EXPECT_THAT(logged[0], HasSubstr(R"("errorType":")" + c.errorType + "\"")) << c.name;
    EXPECT_THAT(logged[0], HasSubstr(c.says)) << c.name;
    EXPECT_THAT(logged[0], testing::Not(HasSubstr("stackTrace"))) << c.name;
    EXPECT_EQ(posts[1].operation, Operation::Response) << c.name;
    EXPECT_EQ(webhook_->Requests().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace systemtest
