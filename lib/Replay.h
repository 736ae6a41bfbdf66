// The replay of the queue of undelivered findings (UNDELIVERED_QUEUE_URL):
// what the invocation payload {"replay":"undelivered"} asks for, on the
// stack's schedule or from an operator, once the cause of the failures has
// been mended.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/Configuration.h"
#include "platform/error/error.h"

// How long a received message stays hidden from other runs: longer than
// the function's timeout, so that no other run takes a finding this one may
// still deliver, and a finding that failed comes back at a later run.
inline constexpr std::chrono::seconds kReplayVisibilityTimeout{300};

// Each kept finding is handled as an invocation with its payload: one
// delivered or dropped is deleted from the queue, one whose card was
// refused (or whose message does not decode) stays and comes back after
// the visibility timeout. The run ends when the queue gives no more, at
// the first failure whose cause lies outside the finding (no answer from
// the webhook, rate limits, the secret, the configuration), when the
// queue cannot be read, or when the deadline (milliseconds since the Unix
// epoch) leaves less than one finding needs; messages received and not
// tried are given back at once. One log line tells how many were
// delivered, dropped, still failing and left, and why the run stopped.
// Always a success: a failed replay request would only be kept in the
// same queue.
platform::Status ReplayUndelivered(const Configuration& config, std::int64_t deadlineMs);
