// Posting a card to the bot webhook: signed when the bot verifies
// signatures, paced to the bot's rate limits, and what the webhook
// answered logged.
#include "lib/Delivery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "lib/CardFit.h"
#include "lib/FeishuAnswer.h"
#include "lib/Mention.h"
#include "platform/budget/budget.h"
#include "platform/https/https_client.h"
#include "platform/log/log.h"

namespace {

// A bot with signature verification takes the card with a `timestamp`
// (Unix seconds, as text) and a `sign` in front of its members: the Base64
// of the HMAC-SHA256, keyed with the timestamp, a newline and the secret,
// of an empty message.
platform::Result<std::string> SignedBody(std::string_view payloadBytes,
                                         std::string_view signingSecret) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  auto sign = https::HmacSha256Base64(timestamp + "\n" + std::string(signingSecret), "");
  if (!sign) return std::unexpected(sign.error());
  // The card's JSON is an object: its members follow the opening brace.
  return "{\"timestamp\":\"" + timestamp + "\",\"sign\":\"" + *sign + "\"," +
         std::string(payloadBytes.substr(1));
}

platform::Status RateLimited(std::string_view answer) {
  return platform::Fail("RateLimited",
                        "the Feishu robot is rate-limited (" + std::string(answer) +
                            "): the card was not shown; a later attempt may deliver it");
}

// What became of the card at one post, and what pacing needs to know of it.
struct Posted {
  CardOutcome outcome;
  pacing::Attempt attempt{};
};

Posted RefusedForRate(const https::Response& resp, const std::string& answer) {
  return {Failure(CardOutcome::kRateLimited, RateLimited(answer).error()),
          {.refusedForRate = true, .retryAfter = resp.retryAfter, .refusal = answer}};
}

// A final answer, `refusal`, that did not show the card: logged as `line`,
// and the invocation's failure, so that Lambda tries it again and then
// keeps the finding. `cause` says whether it lies with the card or the bot.
Posted Refused(const std::string& line, CardOutcome::Cause cause, std::string refusal) {
  logging::Log(line);
  return {RefusedCard(cause, platform::Fail("CardRefused", line).error(), std::move(refusal))};
}

// Statuses that say the bot, not the card, is the cause: gone (404, 410),
// barred (401, 403) or broken (5xx). Any other refusal (400, 413, a
// redirect not followed) may be this card's alone.
// Feishu answers 404 for a hook whose key it does not know.
CardOutcome::Cause CauseOfStatus(long status) {
  if (status == 404) return CardOutcome::kKeyRefused;
  const bool everyCard = status == 401 || status == 403 || status == 410 || status >= 500;
  return everyCard ? CardOutcome::kBotRefusal : CardOutcome::kCardRefused;
}

// A refusal code's cause: the signing secret (or the clock), the bot's
// address allow-list, or else what the card says.
CardOutcome::Cause CauseOfCode(const FeishuRefusal& refusal) {
  if (refusal.signatureRefused) return CardOutcome::kKeyRefused;
  return refusal.refusesEveryCard ? CardOutcome::kBotRefusal : CardOutcome::kCardCode;
}

// A final answer to the GET that a 301, 302 or 303 made of the post: the
// card never reached the webhook, and every card would go the same way.
Posted NotPosted(const https::Response& resp) {
  const std::string redirect = "status " + std::to_string(resp.postTurnedIntoGetBy);
  return Refused(
      "An error occurred while sending a message to the Feishu robot, the card was "
      "not posted: " +
          redirect + " redirected it to a GET, answered with status code " +
          std::to_string(resp.status),
      CardOutcome::kBotRefusal, redirect + " redirects the cards to a GET");
}

bool IsSuccessStatus(long status) {
  return status >= 200 && status < 300;
}

// Logs what the final response says. Only a 200 without a refusal code, or
// another 2xx (which Feishu does not send), is a success; a rate limit
// fails the post so that it is made again while the deadline allows; every
// other answer (a redirect not followed, 4xx, 5xx, a refusal code, any
// answer after the post became a GET) is a card that was not shown. A 200
// whose answer was too long to read whole is taken at its status: the code
// it may hold was not seen, and the chat shows the card where the bot
// answers 200 without one.
Posted ReportOutcome(const https::Response& resp) {
  if (resp.postTurnedIntoGetBy != 0) return NotPosted(resp);
  if (resp.cut && IsSuccessStatus(resp.status)) {
    logging::Log("The Feishu robot's answer is longer than " +
                 std::to_string(https::kWebhookAnswerBound) +
                 " bytes and was not read whole: its status " + std::to_string(resp.status) +
                 " decides the outcome");
  }
  if (resp.status != 200) {
    const std::string status = std::to_string(resp.status);
    const std::string line =
        "An error occurred while sending a message to the Feishu robot, status code: " + status;
    if (resp.status == 429) {
      logging::Log(line);
      return RefusedForRate(resp, "status code " + status);
    }
    if (IsSuccessStatus(resp.status)) {
      logging::Log(line);
      return {};
    }
    return Refused(line, CauseOfStatus(resp.status), "status code " + status);
  }
  const auto refusal = resp.cut ? std::nullopt : ReadRefusal(resp.body);
  if (!refusal) {
    logging::Log("The message has been successfully sent to the Feishu robot");
    return {};
  }
  const std::string line =
      "An error occurred while sending a message to the Feishu robot, code: " + refusal->code +
      ", msg: " + refusal->msg;
  if (refusal->rateLimited) {
    logging::Log(line);
    return RefusedForRate(resp, "code " + refusal->code);
  }
  return Refused(line, CauseOfCode(*refusal), "code " + refusal->code);
}

Posted SendFailure(const platform::Error& error) {
  logging::Log("An error occurred while sending the request to the Feishu robot: " + error.message);
  return {Failure(CardOutcome::kNoAnswer, error)};
}

// An exchange's time limit: its own 60 s, bound by the deadline as
// `posting` says; the invocation's one card never gets less than it needs
// to connect.
std::chrono::milliseconds ExchangeTimeout(Posting posting, pacing::Clock::time_point deadline) {
  if (posting == Posting::WithinDeadline) {
    return budget::CutToDeadline(https::kExchangeTimeout, deadline);
  }
  return budget::MadeAnyway(https::kExchangeTimeout, https::kConnectTimeout, deadline);
}

// One post of the card, signed afresh when there is a secret, its exchange
// bound as ExchangeTimeout says.
Posted PostOnce(const Webhook& webhook, const std::string& payloadBytes,
                pacing::Clock::time_point deadline, Posting posting) {
  std::string body = payloadBytes;
  if (!webhook.signingSecret.empty()) {
    auto signedBody = SignedBody(payloadBytes, webhook.signingSecret);
    if (!signedBody) return SendFailure(signedBody.error());
    body = std::move(*signedBody);
  }
  auto resp = webhook.post({.url = webhook.url,
                            .contentType = "application/json",
                            .body = body,
                            .secret = webhook.webhookKey,
                            .keepCutAnswer = true,
                            .timeout = ExchangeTimeout(posting, deadline)});
  if (!resp) return SendFailure(resp.error());
  return ReportOutcome(*resp);
}

// The card's text posted when the bot's limits allow (Deliver), as it is,
// each post made by `postOnce`.
CardOutcome PostPaced(const std::string& payloadBytes, const pacing::Limits& limits,
                      const std::function<Posted(const std::string&)>& postOnce) {
  CardOutcome result;
  const auto paced = pacing::RunPaced(limits, pacing::ProcessHistory(), [&] {
    Posted posted = postOnce(payloadBytes);
    result = std::move(posted.outcome);
    return posted.attempt;
  });
  if (paced.waited >= std::chrono::seconds(1)) {
    logging::Log("The card waited " + pacing::Seconds(paced.waited) +
                 " for the Feishu robot's rate limit (" + paced.why + ")");
  }
  if (paced.unfitWait == pacing::Clock::duration::zero()) return result;
  const std::string wait = pacing::Seconds(paced.unfitWait) + " (" + paced.unfitWhy + ")";
  logging::Log("The card cannot wait " + wait +
               " for the Feishu robot's rate limit within the invocation's deadline; it is left to "
               "Lambda's retries");
  if (paced.attempts > 0) return result;
  return Failure(
      CardOutcome::kRateLimited,
      RateLimited("no time to wait " + wait + " before the invocation's deadline").error());
}

// The card posted by `postPaced`, and once more without its mention of
// everyone after a refusal by a code of what the card says: a group that
// forbids mentioning everyone refuses the whole card, and by no code of
// its own.
CardOutcome PostWithoutMentionIfRefused(
    const CardMessage& data, const std::function<CardOutcome(const CardMessage&)>& postPaced) {
  CardOutcome delivered = postPaced(data);
  if (delivered.cause != CardOutcome::kCardCode) return delivered;
  const std::optional<CardMessage> withoutMention = WithoutMentionOfEveryone(data);
  if (!withoutMention) return delivered;
  logging::Log("The card that mentions everyone was refused (" + delivered.refusal +
               "), as a group that forbids mentioning everyone refuses it: the card is posted "
               "again without the mention");
  return postPaced(*withoutMention);
}

// The open platform's codes of a refusal that holds for every card until
// the app's settings or the group change: 230002, the bot is not in the
// group; 230006, the app's bot is not enabled; 99991672, the app lacks a
// permission (scope) the call needs.
constexpr std::array<std::string_view, 3> kAppBotCodes = {"230002", "230006", "99991672"};

CardOutcome::Cause CauseOfAppRefusal(const AppCall& call) {
  const std::string_view kind = call.status.error().kind;
  if (kind == kAppCredentialsRefused) return CardOutcome::kKeyRefused;
  if (kind == kAppRateLimited) return CardOutcome::kRateLimited;
  const bool everyCard = std::ranges::find(kAppBotCodes, call.code) != kAppBotCodes.end() ||
                         call.httpStatus >= 500 || (call.code.empty() && call.httpStatus != 400);
  return everyCard ? CardOutcome::kBotRefusal : CardOutcome::kCardCode;
}

// The answer that refused the app's card, for CardOutcome::refusal.
std::string AppRefusal(const AppCall& call) {
  if (!call.code.empty()) return "code " + call.code;
  return "status code " + std::to_string(call.httpStatus);
}

// What a call of the app bot that failed came to, its answer logged after
// `line`: a rate limit for pacing to wait out, or a refusal by its cause.
Posted AppFailure(AppCall call, std::string_view line) {
  const platform::Error& error = call.status.error();
  const bool answered = error.kind == kAppRateLimited || error.kind == kAppCredentialsRefused ||
                        error.kind == kAppRefused || error.kind == kMessageGone;
  if (!answered) return SendFailure(error);
  const std::string logged = std::string(line) + error.message;
  const CardOutcome::Cause cause = CauseOfAppRefusal(call);
  if (cause == CardOutcome::kRateLimited) {
    logging::Log(logged);
    return {Failure(CardOutcome::kRateLimited, RateLimited(call.attempt.refusal).error()),
            std::move(call.attempt)};
  }
  return Refused(logged, cause, AppRefusal(call));
}

// One send of the card to the app bot's chat, the token fetched first when
// the process has none, each exchange bound as ExchangeTimeout says.
Posted SendOnce(const AppBot& bot, const std::string& card, pacing::Clock::time_point deadline,
                Posting posting) {
  const auto bound = pacing::Clock::now() + ExchangeTimeout(posting, deadline);
  AppCall call = SendCard(bot.app, bot.token, bot.chatId, card, bound);
  if (call.status) {
    logging::Log("The message has been successfully sent to the Feishu robot");
    Posted sent;
    sent.outcome.messageId = std::move(call.messageId);
    return sent;
  }
  return AppFailure(std::move(call),
                    "An error occurred while sending a message to the Feishu robot: ");
}

// One update of the card of `messageId` in place, as SendOnce sends.
Posted UpdateOnce(const AppBot& bot, std::string_view messageId, const std::string& card,
                  pacing::Clock::time_point deadline, Posting posting) {
  const auto bound = pacing::Clock::now() + ExchangeTimeout(posting, deadline);
  AppCall call = UpdateCard(bot.app, bot.token, messageId, card, bound);
  if (call.status) {
    logging::Log("The card of the finding has been updated");
    return {};
  }
  return AppFailure(std::move(call), "An error occurred while updating the finding's card: ");
}

}  // namespace

CardOutcome Deliver(const Webhook& webhook, const CardMessage& data, const pacing::Limits& limits,
                    Posting posting) {
  const std::size_t limit = kMaxPostedBytes - (webhook.signingSecret.empty() ? 0 : kSignatureBytes);
  return PostWithoutMentionIfRefused(data, [&](const CardMessage& card) {
    return PostPaced(EncodeWithinLimit(card, limit), limits, [&](const std::string& bytes) {
      return PostOnce(webhook, bytes, limits.deadline, posting);
    });
  });
}

CardOutcome Deliver(const AppBot& bot, const CardMessage& data, const pacing::Limits& limits,
                    Posting posting) {
  const std::size_t limit = kMaxPostedBytes - SentCardFrameBytes(bot.chatId);
  return PostWithoutMentionIfRefused(data, [&](const CardMessage& card) {
    return PostPaced(
        EncodeCardWithinQuotedLimit(card, limit), limits,
        [&](const std::string& bytes) { return SendOnce(bot, bytes, limits.deadline, posting); });
  });
}

CardOutcome Update(const AppBot& bot, std::string_view messageId, const CardMessage& data,
                   const pacing::Limits& limits, Posting posting) {
  const std::size_t limit = kMaxPostedBytes - SentCardFrameBytes(bot.chatId);
  return PostPaced(EncodeCardWithinQuotedLimit(data, limit), limits, [&](const std::string& bytes) {
    return UpdateOnce(bot, messageId, bytes, limits.deadline, posting);
  });
}
