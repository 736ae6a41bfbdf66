#include "platform/aws/sqs.h"

#include <string>

#include "platform/aws/request.h"
#include "platform/https/https_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace aws::sqs {
namespace {

constexpr std::string_view kFailureKind = "SqsError";

// GovCloud's SQS hosts are its FIPS endpoints.
constexpr Service kSqs{.endpointPrefix = "sqs",
                       .endpointVariable = "AWS_ENDPOINT_URL_SQS",
                       .signingName = "sqs",
                       .plainHostIsFipsInGovCloud = true};

platform::Error Failure(std::string_view operation, std::string_view what,
                        std::string_view kind = kFailureKind) {
  return platform::Error{std::string(kind),
                         "SQS " + std::string(operation) + ": " + std::string(what)};
}

// The answer's body to a successful request, or the failure that stands
// for its absence or its error status.
platform::Result<std::string> Call(std::string_view operation, std::string_view body,
                                   Deadline deadline) {
  const std::string target = "AmazonSQS." + std::string(operation);
  auto answer = PostForBody({.service = kSqs,
                             .target = target,
                             .contentType = "application/x-amz-json-1.0",
                             .body = body,
                             .timeout = kRequestTimeout,
                             .deadline = deadline},
                            kFailureKind);
  if (!answer)
    return std::unexpected(Failure(operation, answer.error().message, answer.error().kind));
  return answer;
}

// `{"QueueUrl":"…","ReceiptHandle":"…"` without the closing brace.
std::string MessageMembers(std::string_view queueUrl, std::string_view receiptHandle) {
  std::string body = "{\"QueueUrl\":";
  json::AppendQuoted(body, queueUrl);
  body += ",\"ReceiptHandle\":";
  json::AppendQuoted(body, receiptHandle);
  return body;
}

// One member of Messages; members of another kind than text count as absent.
json::Status ReadMessage(json::Cursor entry, std::vector<Message>& messages) {
  if (entry.kind() != json::Kind::Object) return json::KindMismatch(entry, "object");
  Message message;
  const auto take = [](json::Cursor value, std::string& out) {
    if (value.kind() == json::Kind::Text) out = json::StringOf(value);
  };
  (void)json::ForEachMember(entry, [&](std::string_view key, json::Cursor value) -> json::Status {
    if (key == "MessageId") take(value, message.MessageId);
    if (key == "ReceiptHandle") take(value, message.ReceiptHandle);
    if (key == "Body") take(value, message.Body);
    return {};
  });
  messages.push_back(std::move(message));
  return {};
}

// ReceiveMessage's answer: {"Messages":[…]}, or {} when there are none.
platform::Result<std::vector<Message>> ReadMessages(std::string_view body) {
  auto document = json::ParseObject(body);
  if (!document) {
    return std::unexpected(Failure("ReceiveMessage", "the answer is not a JSON object"));
  }
  std::vector<Message> messages;
  auto read = json::ForEachMember(
      json::Cursor{&*document, 0}, [&](std::string_view key, json::Cursor value) -> json::Status {
        if (key != "Messages" || value.kind() == json::Kind::Null) return {};
        if (value.kind() != json::Kind::List) return json::KindMismatch(value, "array");
        return json::ForEachElement(
            value, [&](json::Cursor entry) { return ReadMessage(entry, messages); });
      });
  if (!read) return std::unexpected(Failure("ReceiveMessage", "Messages: " + read.error().message));
  return messages;
}

}  // namespace

platform::Result<std::vector<Message>> ReceiveMessages(const Receive& receive) {
  std::string body = "{\"QueueUrl\":";
  json::AppendQuoted(body, receive.queueUrl);
  body += ",\"MaxNumberOfMessages\":" + std::to_string(receive.maxMessages) +
          ",\"VisibilityTimeout\":" + std::to_string(receive.visibilityTimeout.count()) +
          ",\"WaitTimeSeconds\":" + std::to_string(receive.waitTime.count()) + "}";
  auto answer = Call("ReceiveMessage", body, receive.deadline);
  if (!answer) return std::unexpected(answer.error());
  return ReadMessages(*answer);
}

platform::Status DeleteMessage(std::string_view queueUrl, std::string_view receiptHandle,
                               Deadline deadline) {
  auto answer = Call("DeleteMessage", MessageMembers(queueUrl, receiptHandle) + "}", deadline);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

platform::Status ChangeMessageVisibility(std::string_view queueUrl, std::string_view receiptHandle,
                                         std::chrono::seconds timeout, Deadline deadline) {
  auto answer = Call("ChangeMessageVisibility",
                     MessageMembers(queueUrl, receiptHandle) +
                         ",\"VisibilityTimeout\":" + std::to_string(timeout.count()) + "}",
                     deadline);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace aws::sqs
