// One finding's way from its SNS notification to the chat: decoded, its
// severity printed, its card assembled, held to the threshold and posted.
// An invocation with a finding takes it, and so does each finding that a
// replay of the queue of undelivered findings takes out again. A batch of
// findings (the buffer queue's messages, a replay's) takes the same way
// together, and with STORM_DIGEST its findings may share digest cards.
// Each card goes to the webhook through the poster given (https::Post but
// in the tests), and what became of it is a CardOutcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/CardOutcome.h"
#include "lib/Configuration.h"
#include "lib/Delivery.h"
#include "platform/error/error.h"
#include "platform/lambda/events.h"
#include "platform/lambda/queued_notifications.h"

// The first record's message, decoded and, when its severity reaches the
// threshold, posted with the key (from the environment or the secret),
// whatever the time left before `deadlineMs` (milliseconds since the Unix
// epoch): the post is always made, and its limits shrink to that time, but
// never below what it needs to connect. An empty record list is a fault.
CardOutcome ForwardFinding(const lambda::SNSEvent& snsEvent, const Configuration& config,
                           std::int64_t deadlineMs, const WebhookPoster& post = https::Post);

// Each record's message as ForwardFinding takes it, all decoded and held to
// the threshold before the first card is posted; when STORM_DIGEST is N and
// N or more reach the threshold, they are posted as digest cards instead of
// a card each (a refused digest fails all its findings). After a cause
// beside the findings (the webhook, the rate limits, a bot that refuses
// every card), and when the deadline leaves less than a typical exchange
// for another card, the cards not yet posted are not tried (kUntried);
// each card's exchange is cut at the deadline. Gives what became of
// each finding, in order; or the failure, found before any card was
// posted, that is no finding's own (the configuration, the secret).
platform::Result<std::vector<CardOutcome>> ForwardFindings(
    const std::vector<const lambda::SNSEventRecord*>& records, const Configuration& config,
    std::int64_t deadlineMs, const WebhookPoster& post = https::Post);

// A batch from the buffer queue: the findings of its notifications as
// ForwardFindings takes them. Gives the IDs of the messages whose finding
// was not delivered (a body that holds no notification, a message not
// decoded, a refused card, a card not posted), each with a log line that
// says why, after one line of what became of the batch; or the failure
// that is no message's own.
platform::Result<std::vector<std::string>> ForwardQueued(
    const std::vector<lambda::QueuedNotification>& batch, const Configuration& config,
    std::int64_t deadlineMs, const WebhookPoster& post = https::Post);
