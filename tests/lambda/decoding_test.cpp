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
