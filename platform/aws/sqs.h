// Amazon SQS's ReceiveMessage, DeleteMessage and ChangeMessageVisibility:
// requests in the service's JSON 1.0 protocol (see request.h for the
// address and the signing). What the messages hold is the caller's business.
//
// Written here rather than taken from an SDK, for the reasons given in
// secrets_manager.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace aws::sqs {

// Bound on one exchange with the service, connection included.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// When the caller must be done: every request, with its retries, ends by then.
using Deadline = std::chrono::steady_clock::time_point;

struct Message {
  std::string MessageId;
  std::string ReceiptHandle;  // what deleting the message, or hiding it anew, takes
  std::string Body;
};

struct Receive {
  std::string_view queueUrl;
  int maxMessages = 10;                    // SQS gives at most 10
  std::chrono::seconds visibilityTimeout;  // how long the messages stay hidden from others
  std::chrono::seconds waitTime{1};        // a long poll asks every server of the queue
  Deadline deadline;
};

// The messages the queue gives (none when it has none to give). The
// service is https://sqs[-fips].<region>.<DNS suffix of the region's
// partition>, or the address in AWS_ENDPOINT_URL_SQS, else AWS_ENDPOINT_URL.
// Failure kinds: "ConfigError" (no region, a malformed
// AWS_USE_FIPS_ENDPOINT) and "SqsError" (no credentials, no answer, an error
// answer naming the service's error type and message, or an answer that is
// not one of ReceiveMessage). No failure text shows the secret access key
// or the session token. Each request is tried again as aws::Post says.
platform::Result<std::vector<Message>> ReceiveMessages(const Receive& receive);

// Deletes the message received with `receiptHandle`. Failure kinds as above.
platform::Status DeleteMessage(std::string_view queueUrl, std::string_view receiptHandle,
                               Deadline deadline);

// Hides the message received with `receiptHandle` for `timeout` from now
// (0: it may be received again at once). Failure kinds as above.
platform::Status ChangeMessageVisibility(std::string_view queueUrl, std::string_view receiptHandle,
                                         std::chrono::seconds timeout, Deadline deadline);

}  // namespace aws::sqs
