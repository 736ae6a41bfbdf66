// Events of the stack's buffer queue as Lambda hands them over: SNS
// notifications as a topic writes them into a subscribed queue, in the
// records of an SQS event source mapping's event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The notification carrying `message` as SNS writes it into a subscribed
// queue without raw message delivery.
std::string QueuedNotificationBody(std::string_view message);

// An event source mapping's event of one record for each of `bodies`, the
// messages named by `messageIds` (empty: "m0", "m1", ...).
std::string SqsPayload(const std::vector<std::string>& bodies,
                       const std::vector<std::string>& messageIds = {});

}  // namespace testsupport
