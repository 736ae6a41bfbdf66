// Invocations by an SQS event source mapping from a queue that an SNS topic
// delivers to: each record's body holds one SNS notification, which the
// handler takes as the SNS event of one record, as if the topic had invoked
// the function itself. The mapping reports batch item failures: the
// invocation's response names the messages to receive again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "platform/lambda/events.h"

namespace lambda {

// One message of the batch: its notification, or why its body holds none.
struct QueuedNotification {
  std::string messageId;
  platform::Result<SNSEventRecord> record;
};

// When `event`, a payload decoded as an SNS event, came from SQS (its first
// record's "EventSource" "aws:sqs"): each record's notification, in order,
// from `payload`, the same payload as ParsePayload read it; or the failure
// of a payload that is no SQS event. None for any other event.
std::optional<platform::Result<std::vector<QueuedNotification>>> QueuedNotifications(
    json::Cursor payload, const SNSEvent& event);

// The response that has the mapping receive these messages again, and
// delete the rest of the batch: {"batchItemFailures":[{"itemIdentifier":…}]}.
std::string BatchItemFailures(const std::vector<std::string>& messageIds);

}  // namespace lambda
