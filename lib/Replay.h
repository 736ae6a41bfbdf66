// The replay of the queue of undelivered findings (UNDELIVERED_QUEUE_URL):
// what the invocation payload {"replay":"undelivered"} asks for, on the
// stack's schedule or from an operator, once the cause of the failures has
// been mended.
#pragma once

#include <cstdint>

#include "lib/Configuration.h"
#include "lib/Delivery.h"
#include "platform/error/error.h"

// Every receive counts towards the receives after which the queue gives a
// finding up, so the run receives one message at a time until a card has
// gone through (while the webhook is down it tries one finding, not ten),
// and ten at a time after. A received message stays hidden for the time
// the run has left, and at least as long as one finding takes: no other
// run takes a finding this one may still try, and one that failed comes
// back for the next run.
//
// Each kept finding is handled as an invocation with its payload: one
// delivered or dropped is deleted from the queue, one whose card was
// refused (or whose message does not decode) stays and comes back after
// the visibility timeout. The run ends when the queue gives no more, at
// the first failure whose cause lies outside the finding (no answer from
// the webhook, rate limits, the secret, the configuration, an answer that
// lays the refusal on the bot, not the card), when the
// queue cannot be read, or when the deadline (milliseconds since the Unix
// epoch) leaves less than one finding typically needs; messages received and not
// tried are given back at once. One log line tells how many were
// delivered, dropped, still failing and left, and why the run stopped.
// Always a success: a failed replay request would only be kept in the
// same queue.
// The cards go to the webhook through `post`.
platform::Status ReplayUndelivered(const Configuration& config, std::int64_t deadlineMs,
                                   const WebhookPoster& post = https::Post);
