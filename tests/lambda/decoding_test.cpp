// What the runtime client decodes in process: the payload into the SNS
// event, and the Runtime API address.
#include <gtest/gtest.h>

#include "platform/lambda/events.h"
#include "platform/lambda/runtime_http.h"

namespace {

std::string WithTimestamp(const std::string& timestamp) {
  return R"({"Records":[{"Sns":{"Timestamp":)" + timestamp + R"(,"Message":"m"}}]})";
}

TEST(DecodePayload, FillsEveryFieldOfThePublishedEvent) {
  const std::string payload = R"({"Records":[{
    "EventVersion":"1.0","EventSubscriptionArn":"sub","EventSource":"aws:sns",
    "Sns":{"Signature":"sig","MessageId":"mid","Type":"Notification","TopicArn":"topic",
      "MessageAttributes":{"a":{"Type":"String","Value":"x"}},"SignatureVersion":"1",
      "Timestamp":"2019-01-02T12:45:07.000Z","SigningCertUrl":"cert","Message":"hello",
      "UnsubscribeUrl":"unsub","Subject":"subject"}},
    {"Sns":{"Message":"second"}}]})";
  lambda::SNSEvent event;
  ASSERT_TRUE(lambda::DecodePayload(payload, event));

  ASSERT_EQ(event.Records.size(), 2u);
  const lambda::SNSEventRecord& record = event.Records[0];
  EXPECT_EQ(record.EventVersion, "1.0");
  EXPECT_EQ(record.EventSubscriptionArn, "sub");
  EXPECT_EQ(record.EventSource, "aws:sns");
  const lambda::SNSEntity& sns = record.SNS;
  EXPECT_EQ(sns.Signature, "sig");
  EXPECT_EQ(sns.MessageID, "mid");
  EXPECT_EQ(sns.Type, "Notification");
  EXPECT_EQ(sns.TopicArn, "topic");
  ASSERT_NE(json::Find(sns.MessageAttributes, "a"), nullptr);
  EXPECT_EQ(sns.SignatureVersion, "1");
  EXPECT_EQ(sns.Timestamp, "2019-01-02T12:45:07.000Z");
  EXPECT_EQ(sns.SigningCertURL, "cert");
  EXPECT_EQ(sns.Message, "hello");
  EXPECT_EQ(sns.UnsubscribeURL, "unsub");
  EXPECT_EQ(sns.Subject, "subject");
  EXPECT_EQ(event.Records[1].SNS.Message, "second");
}

// An event source mapping's event, and the notification in a body as SNS
// writes it into a queue ("...URL" where the SNS event has "...Url").
TEST(DecodeSQSPayload, FillsEveryFieldAndTheBodysNotification) {
  const std::string body =
      R"({\"Type\":\"Notification\",\"MessageId\":\"mid\",\"TopicArn\":\"topic\",)"
      R"(\"Subject\":null,\"Message\":\"hello\",\"Timestamp\":\"2024-04-23T03:19:41.275Z\",)"
      R"(\"SignatureVersion\":\"1\",\"Signature\":\"sig\",\"SigningCertURL\":\"cert\",)"
      R"(\"UnsubscribeURL\":\"unsub\"})";
  const std::string payload =
      R"({"Records":[{"messageId":"m-1","receiptHandle":"rh","body":")" + body + R"(",
    "attributes":{"ApproximateReceiveCount":"2","SentTimestamp":"1713842381275"},
    "messageAttributes":{},"md5OfBody":"md5","eventSource":"aws:sqs",
    "eventSourceARN":"arn:aws:sqs:us-east-1:123456789012:buffer","awsRegion":"us-east-1"}]})";
  // The runtime client's own reading tells where the records come from.
  lambda::SNSEvent asSns;
  ASSERT_TRUE(lambda::DecodePayload(payload, asSns));
  ASSERT_EQ(asSns.Records.size(), 1u);
  EXPECT_EQ(asSns.Records[0].EventSource, "aws:sqs");

  auto event = lambda::DecodeSQSPayload(payload);
  ASSERT_TRUE(event) << event.error().message;
  ASSERT_EQ(event->Records.size(), 1u);
  const lambda::SQSMessage& message = event->Records[0];
  EXPECT_EQ(message.MessageID, "m-1");
  EXPECT_EQ(message.ReceiptHandle, "rh");
  EXPECT_EQ(message.Attributes.at("ApproximateReceiveCount"), "2");
  EXPECT_EQ(message.MD5OfBody, "md5");
  EXPECT_EQ(message.EventSource, "aws:sqs");
  EXPECT_EQ(message.EventSourceARN, "arn:aws:sqs:us-east-1:123456789012:buffer");
  EXPECT_EQ(message.AWSRegion, "us-east-1");

  auto record = lambda::DecodeQueuedNotification(message);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->EventSource, "aws:sns");
  const lambda::SNSEntity& sns = record->SNS;
  EXPECT_EQ(sns.Type, "Notification");
  EXPECT_EQ(sns.MessageID, "mid");
  EXPECT_EQ(sns.TopicArn, "topic");
  EXPECT_EQ(sns.Message, "hello");
  EXPECT_EQ(sns.Timestamp, "2024-04-23T03:19:41.275Z");
  EXPECT_EQ(sns.Signature, "sig");
  EXPECT_EQ(sns.SigningCertURL, "cert");
  EXPECT_EQ(sns.UnsubscribeURL, "unsub");
}

TEST(DecodeSQSPayload, BodyThatIsNoNotificationSaysWhichMessage) {
  struct Case {
    const char* body;
    const char* kind;
  };
  const Case cases[] = {
      {"", "SyntaxError"},
      {R"({"Type":"Notification"} x)", "SyntaxError"},
      {R"({"version":"0","detail":{}})", "NotificationError"},  // a raw delivery
      {R"({"Type":"UnsubscribeConfirmation"})", "NotificationError"},
      {R"({"Type":"Notification","Message":1})", "TypeError"},
  };
  for (const Case& c : cases) {
    lambda::SQSMessage message;
    message.MessageID = "m-7";
    message.Body = c.body;
    auto record = lambda::DecodeQueuedNotification(message);
    ASSERT_FALSE(record) << c.body;
    EXPECT_EQ(record.error().kind, c.kind) << c.body;
    EXPECT_TRUE(record.error().message.starts_with("the body of SQS message \"m-7\": "))
        << record.error().message;
  }
}

// The texts of a body that its failure shows stay on one line: quoted, their
// control characters escaped, a long "Type" cut between two characters.
TEST(DecodeSQSPayload, TextsOfTheBodyAreQuotedInItsFailure) {
  struct Case {
    std::string messageId;
    std::string type;
    std::string says;
  };
  const std::string longType = std::string(63, 'T') + "\u00e9" + std::string(10, 'T');
  const Case cases[] = {
      {"m\r\n1", "Notice",
       R"(the body of SQS message "m\r\n1": not an SNS notification ("Type" "Notice"))"},
      {"m-2", "\\n2024/05/06 13:04:05 The batch of 1 messages: 9999999 findings delivered",
       R"(the body of SQS message "m-2": not an SNS notification ("Type" "\n2024/05/06 )"
       R"(13:04:05 The batch of 1 messages: 9999999 findings d"...))"},
      {"m-3", longType,
       "the body of SQS message \"m-3\": not an SNS notification (\"Type\" \"" +
           std::string(63, 'T') + "\"...)"},
  };
  for (const Case& c : cases) {
    lambda::SQSMessage message;
    message.MessageID = c.messageId;
    message.Body = R"({"Type":")" + c.type + R"("})";
    auto record = lambda::DecodeQueuedNotification(message);
    ASSERT_FALSE(record) << c.type;
    EXPECT_EQ(record.error().message, c.says);
  }
}

TEST(DecodePayload, KeysMatchWithoutRegardToCase) {
  lambda::SNSEvent event;
  ASSERT_TRUE(lambda::DecodePayload(R"({"records":[{"SNS":{"message":"m"}}]})", event));
  ASSERT_EQ(event.Records.size(), 1u);
  EXPECT_EQ(event.Records[0].SNS.Message, "m");
}

TEST(DecodePayload, NullOrMissingRecordsGiveAnEmptyList) {
  for (const char* payload : {"null", "{}", R"({"Records":null})", R"({"Other":[1]})"}) {
    lambda::SNSEvent event;
    EXPECT_TRUE(lambda::DecodePayload(payload, event)) << payload;
    EXPECT_TRUE(event.Records.empty()) << payload;
  }
}

TEST(DecodePayload, TimestampMustBeAnRfc3339DateTime) {
  struct Case {
    const char* timestamp;
    bool accepted;
  };
  const Case cases[] = {
      {R"("2024-01-02T03:04:05Z")", true},
      {R"("2024-01-02T03:04:05.123456789Z")", true},
      {R"("2024-01-02T03:04:05+05:30")", true},
      {R"("2024-01-02T03:04:05-00:00")", true},
      {R"("2024-02-29T23:59:59Z")", true},   // leap year
      {R"("2000-02-29T00:00:00Z")", true},   // divisible by 400
      {R"("1900-02-29T00:00:00Z")", false},  // divisible by 100 only
      {R"("2023-02-29T00:00:00Z")", false},
      {R"("2024-04-31T00:00:00Z")", false},
      {R"("2024-12-31T23:59:59Z")", true},
      {R"("2024-13-01T00:00:00Z")", false},
      {R"("2024-00-01T00:00:00Z")", false},
      {R"("2024-01-00T00:00:00Z")", false},
      {R"("2024-01-02T24:00:00Z")", false},
      {R"("2024-01-02T23:60:00Z")", false},
      {R"("2024-01-02T23:59:60Z")", false},
      {R"("2024-01-02T03:04:05.Z")", false},
      {R"("2024-01-02T03:04:05")", false},       // no offset
      {R"("2024-01-02 03:04:05Z")", false},      // no T
      {R"("2024-01-02T03:04:05+0530")", false},  // offset without colon
      {R"("2024-01-02T03:04:05+24:00")", false},
      {R"("2024-01-02T03:04:05Zjunk")", false},
      {R"("24-01-02T03:04:05Z")", false},
      {R"("2024-1-02T03:04:05Z")", false},
      {R"("")", false},
      {R"("plain words")", false},
      {"null", true},
  };
  for (const Case& c : cases) {
    lambda::SNSEvent event;
    json::Status decoded = lambda::DecodePayload(WithTimestamp(c.timestamp), event);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.timestamp;
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind, "TimestampError") << c.timestamp;
    }
  }
}

TEST(DecodePayload, TimestampOfAnotherKindIsATypeError) {
  for (const char* timestamp : {"1700000000", "true", "[]", "{}"}) {
    lambda::SNSEvent event;
    json::Status decoded = lambda::DecodePayload(WithTimestamp(timestamp), event);
    ASSERT_FALSE(decoded) << timestamp;
    EXPECT_EQ(decoded.error().kind, "TypeError") << timestamp;
  }
}

TEST(DecodeClientContext, MapsAndNestedClient) {
  lambda::ClientContext context;
  ASSERT_TRUE(json::DecodeText(
      R"({"Client":{"installation_id":"i","app_title":"t"},"env":{"a":"1","b":null},"custom":{}})",
      context));
  EXPECT_EQ(context.Client.InstallationID, "i");
  EXPECT_EQ(context.Client.AppTitle, "t");
  EXPECT_EQ(context.Env, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_TRUE(context.Custom.empty());
}

TEST(ParseEndpoint, AcceptsHostsAndPorts) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  };
  for (const Case& c :
       {Case{"127.0.0.1:9001", "127.0.0.1", "9001"}, Case{"localhost:80", "localhost", "80"},
        Case{"runtime.internal", "runtime.internal", "80"}, Case{"[::1]:9001", "::1", "9001"},
        Case{"[fe80::1%eth0]:1", "fe80::1%eth0", "1"}, Case{"host:", "host", "80"}}) {
    platform::Result<lambda::http::Endpoint> endpoint = lambda::http::ParseEndpoint(c.text);
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->authority, c.text);
  }
}

TEST(ParseEndpoint, RejectsWhatNoRequestCouldBeSentTo) {
  for (const char* text : {"", ":9001", "bad host:1", "host:port", "host:65536", "host:123456",
                           "[::1", "[::1]x", "[zz]:1", "a/b:1", "user@host:1"}) {
    platform::Result<lambda::http::Endpoint> endpoint = lambda::http::ParseEndpoint(text);
    ASSERT_FALSE(endpoint) << text;
    EXPECT_EQ(endpoint.error().kind, "AddressError");
  }
}

}  // namespace
