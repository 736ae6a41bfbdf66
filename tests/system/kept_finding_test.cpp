// What a message of the queue of undelivered findings keeps, and which
// payloads ask for a replay.
#include <gtest/gtest.h>

#include <string>

#include "lib/KeptFinding.h"
#include "tests/support/sqs_answers.h"

namespace {

constexpr char kEvent[] =
    R"({"Records":[{"EventSource":"aws:sns","Sns":{"Type":"Notification","Message":"m"}}]})";

struct Case {
  const char* name;
  std::string body;
  KeptFinding::Kind kind;
  KeptFinding::Form form;  // which body it is, finding or not
  std::string why = {};    // for kUnknown: the start of its text
};

TEST(KeptFinding, TellsEachKindOfBody) {
  const Case cases[] = {
      {"lambda_record", testsupport::FailedInvocationRecord(kEvent), KeptFinding::kInvocation,
       KeptFinding::kInvocationRecord},
      {"notification", testsupport::QueuedNotification("m"), KeptFinding::kInvocation,
       KeptFinding::kNotification},
      {"replay_record", testsupport::FailedInvocationRecord(R"({"replay":"undelivered"})"),
       KeptFinding::kReplayRequest, KeptFinding::kInvocationRecord},
      {"empty_payload", testsupport::FailedInvocationRecord("{}"), KeptFinding::kUnknown,
       KeptFinding::kInvocationRecord, "its payload holds no SNS record"},
      {"null_payload", testsupport::FailedInvocationRecord("null"), KeptFinding::kUnknown,
       KeptFinding::kInvocationRecord, "its payload holds no SNS record"},
      {"text_payload", testsupport::FailedInvocationRecord(R"("an SNS event")"),
       KeptFinding::kUnknown, KeptFinding::kInvocationRecord,
       "its payload is not an SNS event: cannot decode"},
      {"bad_timestamp",
       testsupport::FailedInvocationRecord(
           R"({"Records":[{"Sns":{"Timestamp":"noon\n2024/05/06 forged"}}]})"),
       KeptFinding::kUnknown, KeptFinding::kInvocationRecord,
       R"(its payload is not an SNS event: parsing time "noon\n2024/05/06 forged")"},
      {"notification_not_text", R"({"Type":"Notification","Message":7})", KeptFinding::kUnknown,
       KeptFinding::kNotification, "it is not an SNS notification: cannot decode"},
      {"subscription_confirmation", R"({"Type":"SubscriptionConfirmation","Message":"m"})",
       KeptFinding::kUnknown, KeptFinding::kNoForm, "it is neither"},
      {"context_not_object", R"({"requestContext":"x","requestPayload":{}})", KeptFinding::kUnknown,
       KeptFinding::kNoForm, "it is neither"},
      {"list", "[1]", KeptFinding::kUnknown, KeptFinding::kNoForm, "it is not a JSON object"},
      {"not_json", "hello", KeptFinding::kUnknown, KeptFinding::kNoForm, "it is not a JSON object"},
  };
  for (const Case& c : cases) {
    const KeptFinding kept = ReadKeptFinding(c.body);
    EXPECT_EQ(kept.kind, c.kind) << c.name << ": " << kept.why;
    EXPECT_EQ(kept.form, c.form) << c.name;
    EXPECT_TRUE(kept.why.starts_with(c.why)) << c.name << ": " << kept.why;
    EXPECT_EQ(kept.why.find('\n'), std::string::npos) << c.name;  // it goes into a log line
    if (c.kind == KeptFinding::kInvocation) {
      ASSERT_EQ(kept.event.Records.size(), 1u) << c.name;
      EXPECT_EQ(kept.event.Records[0].SNS.Message, "m") << c.name;
      EXPECT_EQ(kept.event.Records[0].SNS.Type, "Notification") << c.name;
    }
  }
  // The notification's own members, as SNS names them in a queue.
  const KeptFinding notification = ReadKeptFinding(testsupport::QueuedNotification("m"));
  const auto& sns = notification.event.Records.at(0).SNS;
  EXPECT_EQ(sns.TopicArn, "arn:aws:sns:us-east-1:123456789012:guardduty-findings");
  EXPECT_EQ(sns.SigningCertURL,
            "https://sns.us-east-1.amazonaws.com/SimpleNotificationService-x.pem");
  EXPECT_EQ(notification.event.Records[0].EventSource, "aws:sns");
}

// What the findings rule could not publish: EventBridge keeps the event
// itself, which becomes the message as the topic would have carried it.
TEST(KeptFinding, TakesTheEventThatTheRuleKept) {
  const std::string event =
      R"({"version":"0","id":"c7c4b2a0-d6a1-4f6e-bb0e-2f1f5d8e3a21","detail-type":"GuardDuty Finding",)"
      R"("source":"aws.guardduty","account":"123456789012","time":"2024-04-23T03:19:41Z",)"
      R"("region":"us-east-1","resources":[],"detail":{"type":"Recon:EC2/PortProbeUnprotectedPort"}})";
  const KeptFinding kept = ReadKeptFinding(event);
  ASSERT_EQ(kept.kind, KeptFinding::kInvocation) << kept.why;
  EXPECT_EQ(kept.form, KeptFinding::kEvent);
  ASSERT_EQ(kept.event.Records.size(), 1u);
  EXPECT_EQ(kept.event.Records[0].SNS.Message, event);
  EXPECT_EQ(kept.event.Records[0].SNS.Type, "Notification");
  // Without each of the three members of an event, or of another kind.
  for (const char* body :
       {R"({"source":"aws.guardduty","detail":{}})",
        R"({"detail-type":"GuardDuty Finding","detail":{}})",
        R"({"detail-type":"GuardDuty Finding","source":"aws.guardduty"})",
        R"({"detail-type":"GuardDuty Finding","source":"aws.guardduty","detail":"{}"})",
        R"({"detail-type":7,"source":"aws.guardduty","detail":{}})"}) {
    const KeptFinding other = ReadKeptFinding(body);
    EXPECT_EQ(other.kind, KeptFinding::kUnknown) << body;
    EXPECT_TRUE(other.why.starts_with("it is neither")) << body << ": " << other.why;
  }
}

TEST(KeptFinding, RecognisesOnlyTheReplayRequest) {
  EXPECT_TRUE(IsReplayRequest(R"({"replay":"undelivered"})"));
  EXPECT_TRUE(IsReplayRequest(" { \"replay\" : \"undelivered\" }\n"));
  for (const char* other :
       {R"({"replay":"everything"})", R"({"replay":true})", R"({"Replay":"undelivered"})",
        R"(["replay","undelivered"])", R"({"replay":"undelivered"} {})", "", kEvent,
        R"({"Records":[{"Sns":{"Message":"{\"replay\":\"undelivered\"}"}}]})"}) {
    EXPECT_FALSE(IsReplayRequest(other)) << other;
  }
}

}  // namespace
