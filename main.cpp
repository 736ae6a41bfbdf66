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
// the queue of UNDELIVERED_QUEUE_URL. A request to the function's URL is
// the callback of an app's card, verified with FEISHU_ENCRYPT_KEY and
// FEISHU_VERIFICATION_TOKEN and answered as the URL's HTTP response.
#include <cstdint>
#include <string_view>
#include <utility>

#include "lib/Configuration.h"
#include "lib/FeishuCallback.h"
#include "lib/Forwarding.h"
#include "lib/KeptFinding.h"
#include "lib/Replay.h"
#include "platform/budget/budget.h"
#include "platform/json/reader.h"
#include "platform/lambda/events.h"
#include "platform/lambda/function_url.h"
#include "platform/lambda/queued_notifications.h"
#include "platform/lambda/runtime.h"
#include "platform/log/log.h"
#include "platform/timetext/timetext.h"

// The time by which the invocation's exchanges are over, so that its
// result reaches Lambda before the process is stopped.
std::int64_t ExchangesDeadlineMs(const lambda::Context& ctx) {
  return budget::WorkDeadlineMs(ctx.DeadlineMs);
}

// The topic's notification: the context and event by value.
// cppcheck-suppress passedByValue
lambda::Reply lambdaHandler(lambda::Context ctx, lambda::SNSEvent snsEvent) {
  const Configuration config = ReadConfiguration();
  return lambda::NullReply(ForwardFinding(snsEvent, config, ExchangesDeadlineMs(ctx)).status);
}

// The runtime client's form of a handler. The payload is parsed once; a
// function URL's request, told by its version and HTTP context, is
// answered with an HTTP response whatever it holds; every other payload is
// first decoded as an SNS event, which it must be; from the stack's queue,
// each record's notification is handled as SNS hands it over; a replay
// request is told by its text, which only it holds a "replay" in.
lambda::Reply HandleInvocation(lambda::Context ctx, std::string_view payload) {
  auto document = lambda::ParsePayload(payload);
  if (!document) return std::unexpected(document.error());
  const json::Cursor value{&*document, 0};
  if (lambda::IsFunctionUrlRequest(value)) {
    CallbackAnswer answer = AnswerCallback(value, ReadConfiguration(), ExchangesDeadlineMs(ctx));
    return lambda::Response{.body = lambda::FunctionUrlResponse(answer.answer),
                            .afterwards = std::move(answer.afterwards)};
  }
  lambda::SNSEvent snsEvent;
  if (auto decoded = lambda::Decode(value, snsEvent); !decoded) {
    return std::unexpected(decoded.error());
  }
  if (auto queued = lambda::QueuedNotifications(value, snsEvent)) {
    if (!*queued) return std::unexpected(queued->error());
    auto failed = ForwardQueued(**queued, ReadConfiguration(), ExchangesDeadlineMs(ctx));
    if (!failed) return std::unexpected(failed.error());
    return lambda::Response{.body = lambda::BatchItemFailures(*failed)};
  }
  if (IsReplayRequest(payload)) {
    return lambda::NullReply(ReplayUndelivered(ReadConfiguration(), ExchangesDeadlineMs(ctx)));
  }
  return lambdaHandler(std::move(ctx), std::move(snsEvent));
}

int main() {
  if (auto zone = timetext::UseUtcWhereZoneDataIsMissing()) {
    logging::Log("The time zone data of TZ " + *zone + " was not found; times are shown in UTC");
  }
  lambda::Start(HandleInvocation);
}
