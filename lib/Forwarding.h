// One finding's way from its SNS notification to the chat: decoded, its
// severity printed, its card assembled, held to the threshold and posted.
// An invocation with a finding takes it, and so does each finding that a
// replay of the queue of undelivered findings takes out again.
#pragma once

#include <cstdint>

#include "lib/Configuration.h"
#include "platform/error/error.h"
#include "platform/lambda/events.h"

struct Forwarded {
  enum Fate {
    kDelivered,  // the card was shown (or the webhook gave another 2xx)
    kDropped,    // below the threshold: nothing sent
    kFailed,     // the finding's own failure: its card refused, its message not decoded
    kBlocked,    // a cause beside the finding (configuration, secret, webhook, rate limits)
  };
  Fate fate = kDelivered;
  platform::Status status;  // the invocation's result
};

// The first record's message, decoded and, when its severity reaches the
// threshold, posted with the key (from the environment or the secret) in
// time for `deadlineMs` (milliseconds since the Unix epoch). An empty
// record list is a fault.
Forwarded ForwardFinding(const lambda::SNSEvent& snsEvent, const Configuration& config,
                         std::int64_t deadlineMs);
