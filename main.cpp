// Entry point and invocation handler: each invocation carries one GuardDuty
// finding in an SNS notification; it is rendered as a Feishu card and, when
// its severity reaches ALERT_LEVEL, posted to the bot webhook of WEBHOOK_KEY
// on WEBHOOK_HOST, signed with WEBHOOK_SECRET when the bot requires it, and
// paced to the bot's limits (WEBHOOK_RATE_LIMIT); the key and signing secret
// come from a Secrets Manager secret instead when WEBHOOK_SECRETS_ID names one;
// CARD_DETAILS=on adds the finding's details and a button to its console page.
// MENTION names whom a card from MENTION_LEVEL up mentions.
// A batch of the stack's queue carries several findings, which STORM_DIGEST
// may put in digest cards; its answer names the messages not delivered.
// The payload {"replay":"undelivered"} delivers instead the findings kept in
// the queue of UNDELIVERED_QUEUE_URL.
#include <cstdint>

#include "lib/Configuration.h"
#include "lib/Forwarding.h"
#include "lib/KeptFinding.h"
#include "lib/Replay.h"
#include "platform/budget/budget.h"
#include "platform/lambda/queued_notifications.h"
#include "platform/lambda/runtime.h"
#include "platform/log/log.h"
#include "platform/timetext/timetext.h"

// The runtime client's form of a handler: the context and event by value.
// cppcheck-suppress passedByValue
lambda::Reply lambdaHandler(lambda::Context ctx, lambda::SNSEvent snsEvent) {
  const Configuration config = ReadConfiguration();
  // The invocation's work ends before its deadline, so that its result
  // reaches Lambda before the process is stopped.
  const std::int64_t deadlineMs = budget::WorkDeadlineMs(ctx.DeadlineMs);
  // From the stack's queue: each record's notification handled as SNS hands it over.
  if (auto queued = lambda::QueuedNotifications(ctx, snsEvent)) {
    if (!*queued) return std::unexpected(queued->error());
    auto failed = ForwardQueued(**queued, config, deadlineMs);
    if (!failed) return std::unexpected(failed.error());
    return lambda::Response{.body = lambda::BatchItemFailures(*failed)};
  }
  if (IsReplayRequest(ctx.Payload)) return lambda::NullReply(ReplayUndelivered(config, deadlineMs));
  return lambda::NullReply(ForwardFinding(snsEvent, config, deadlineMs).status);
}

int main() {
  if (auto zone = timetext::UseUtcWhereZoneDataIsMissing()) {
    logging::Log("The time zone data of TZ " + *zone + " was not found; times are shown in UTC");
  }
  lambda::Start(lambdaHandler);
}
