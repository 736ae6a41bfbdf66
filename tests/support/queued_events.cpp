#include "tests/support/queued_events.h"

#include "platform/json/writer.h"

namespace testsupport {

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

std::string SqsPayload(const std::vector<std::string>& bodies,
                       const std::vector<std::string>& messageIds) {
  std::string payload = R"({"Records":[)";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) payload += ",";
    // Appended in parts: g++ 12 warns falsely of an overlap in "m" + text.
    std::string id = "m";
    id += std::to_string(i);
    payload += R"({"messageId":)";
    json::AppendQuoted(payload, i < messageIds.size() ? messageIds[i] : id);
    payload += R"(,"receiptHandle":"AQEBwJnKyrHigUMZj6rYigCgxlaS3SLy0a","body":)";
    json::AppendQuoted(payload, bodies[i]);
    payload +=
        R"(,"attributes":{"ApproximateReceiveCount":"1","SentTimestamp":"1713842381275",)"
        R"("SenderId":"AIDAIENQZJOLO23YVJ4VO","ApproximateFirstReceiveTimestamp":"1713842381280"},)"
        R"("messageAttributes":{},"md5OfBody":"e4e68fb7bd0e697a0ae8f1bb342846b3",)"
        R"("eventSource":"aws:sqs","eventSourceARN":"arn:aws:sqs:us-east-1:123456789012:buffer",)"
        R"("awsRegion":"us-east-1"})";
  }
  return payload + "]}";
}

}  // namespace testsupport
