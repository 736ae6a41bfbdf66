// Invocations by an SQS event source mapping from a queue that an SNS topic
// delivers to: each record's body holds one SNS notification, which is
// handed to the handler as the SNS event of one record, as if the topic had
// invoked the function itself.
#pragma once

#include <optional>

#include "platform/error/error.h"
#include "platform/lambda/events.h"
#include "platform/lambda/runtime.h"

namespace lambda {

// When `event` came from SQS (its first record's "EventSource" "aws:sqs"):
// each record's notification, in order, through `handler`, with the
// invocation's context less its payload; the first failure (a record that
// is not an SNS notification, or the handler's) ends the invocation with
// it, and the records after it are not handled. None for any other event.
std::optional<platform::Status> HandleQueuedNotifications(const Context& ctx, const SNSEvent& event,
                                                          Handler handler);

}  // namespace lambda
