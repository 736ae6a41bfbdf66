// Answers of a local SQS in the shapes of the real service's JSON 1.0
// protocol (as moto's server mode gives them too), and the bodies that the
// queue of undelivered findings holds, for tests that stand in for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"
#include "tests/support/tls_webhook.h"

namespace testsupport {

inline constexpr char kSqsHost[] = "sqs.us-east-1.amazonaws.com";
inline constexpr char kQueueUrl[] =
    "https://sqs.us-east-1.amazonaws.com/123456789012/guardduty-feishu-UndeliveredFindingsQueue-x1";

// Lambda's record of an asynchronous invocation that failed after its
// retries, as its on-failure destination receives it: the payload of the
// invocation as it was, a JSON value.
inline std::string FailedInvocationRecord(std::string_view requestPayload) {
  return R"({"version":"1.0","timestamp":"2024-04-23T03:22:41.568Z",)"
         R"("requestContext":{"requestId":"e4b46cbf-b738-4c71-8880-a18cdf61200e",)"
         R"("functionArn":"arn:aws:lambda:us-east-1:123456789012:function:forwarder:$LATEST",)"
         R"("condition":"RetriesExhausted","approximateInvokeCount":3},)"
         R"("requestPayload":)" +
         std::string(requestPayload) +
         R"(,"responseContext":{"statusCode":200,"executedVersion":"$LATEST",)"
         R"("functionError":"Unhandled"},)"
         R"("responsePayload":{"errorMessage":"the webhook is down","errorType":"PostError"}})";
}

// An SNS notification as SNS delivers it to a queue without raw message
// delivery.
inline std::string QueuedNotification(std::string_view message) {
  std::string body =
      R"({"Type":"Notification","MessageId":"5b6a2d0e-1c4f-5d8e-9a7b-3f2e1d0c9b8a",)"
      R"("TopicArn":"arn:aws:sns:us-east-1:123456789012:guardduty-findings","Message":)";
  json::AppendQuoted(body, message);
  return body +
         R"(,"Timestamp":"2024-04-23T03:19:41.275Z","SignatureVersion":"1","Signature":"EXAMPLE==",)"
         R"("SigningCertURL":"https://sns.us-east-1.amazonaws.com/SimpleNotificationService-x.pem",)"
         R"("UnsubscribeURL":"https://sns.us-east-1.amazonaws.com/?Action=Unsubscribe"})";
}

// The receipt handle the answers of ReceiveAnswer give the message `id`.
inline std::string ReceiptHandle(std::string_view id) {
  return "AQEB-receipt-" + std::string(id);
}

// ReceiveMessage's answer with messages "m1", "m2", … holding `bodies`;
// none: {}.
inline ScriptedResponse ReceiveAnswer(const std::vector<std::string>& bodies) {
  std::string body = "{";
  if (!bodies.empty()) {
    body += R"("Messages":[)";
    for (size_t i = 0; i < bodies.size(); ++i) {
      // Appended, not `"m" + ...`: g++ 12 sees a false overlap in that form.
      std::string id = "m";
      id += std::to_string(i + 1);
      if (i > 0) body += ",";
      body += R"({"MessageId":")" + id + R"(","ReceiptHandle":")" + ReceiptHandle(id) +
              R"(","MD5OfBody":"bb6cb5c68df4652941caf652a366f2d8","Body":)";
      json::AppendQuoted(body, bodies[i]);
      body += "}";
    }
    body += "]";
  }
  return {200, {{"Content-Type", "application/x-amz-json-1.0"}}, body + "}"};
}

// The answer to DeleteMessage and ChangeMessageVisibility.
inline ScriptedResponse EmptyAnswer() {
  return {200, {{"Content-Type", "application/x-amz-json-1.0"}}, "{}"};
}

}  // namespace testsupport
