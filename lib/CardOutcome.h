// What became of one card, and so of each finding it carries: the one
// record of a post's outcome, from the webhook's answer (Deliver) up
// through forwarding, batches, digests and the replay.
#pragma once

#include <string>

#include "platform/error/error.h"

struct CardOutcome {
  enum Fate {
    kDelivered,  // the card was shown (or the webhook gave another 2xx)
    kDropped,    // below the threshold: nothing sent
    kFailed,     // the finding's own failure: its card refused, its message not decoded
    kBlocked,    // a cause beside the finding (configuration, secret, webhook, rate limits,
                 // a bot that refuses every card)
    kUntried,    // of a batch: not posted after an earlier card was blocked, or for the deadline
  };
  // Which cause, within its fate: each cause has one fate.
  enum Cause {
    kNoCause,      // delivered or dropped
    kUndecodable,  // failed: its message holds no finding
    kCardRefused,  // failed: an answer's status refused the card (400, 413, ...)
    kCardCode,     // failed: an answer's code laid the refusal on what the card says
    kBotRefusal,   // blocked: the answer laid the refusal on the bot (gone, barred, broken,
                   // the caller's address refused, the post turned into a GET)
    kKeyRefused,   // blocked: the bot refused the key (status 404) or its signature (code 19021)
    kRateLimited,  // blocked: a rate limit that outlasts the deadline
    kNoAnswer,     // blocked: no final answer came, or the card could not be signed
    kSettings,     // blocked: the configuration, or the secret that holds the key
    kDeadline,     // untried: the deadline leaves no time for another card
    kEarlierCard,  // untried: a card before it was blocked
  };
  Fate fate = kDelivered;
  Cause cause = kNoCause;
  platform::Status status;  // the invocation's result
  std::string why{};        // the cause of a failure: the failure's text, or the bot's refusal
  // The answer that refused the card, such as "code 9499", "status code 404"
  // or "status 302 redirects the cards to a GET"; empty when none did.
  std::string refusal{};
  // The message an app bot's card was sent as ("om_…"); empty for any
  // other card.
  std::string messageId{};
};

// The fate that `cause` gives a card; a dropped card has no cause either,
// and is made where the threshold drops it.
constexpr CardOutcome::Fate FateOf(CardOutcome::Cause cause) {
  switch (cause) {
    case CardOutcome::kNoCause:
      return CardOutcome::kDelivered;
    case CardOutcome::kUndecodable:
    case CardOutcome::kCardRefused:
    case CardOutcome::kCardCode:
      return CardOutcome::kFailed;
    case CardOutcome::kBotRefusal:
    case CardOutcome::kKeyRefused:
    case CardOutcome::kRateLimited:
    case CardOutcome::kNoAnswer:
    case CardOutcome::kSettings:
      return CardOutcome::kBlocked;
    case CardOutcome::kDeadline:
    case CardOutcome::kEarlierCard:
      return CardOutcome::kUntried;
  }
  return CardOutcome::kBlocked;
}

// A card that did not get through for `error`: failed, blocked or untried
// as `cause` says.
CardOutcome Failure(CardOutcome::Cause cause, const platform::Error& error);

// A card that the webhook's answer, `refusal`, did not show: as Failure,
// and a refusal laid on the bot says why with it.
CardOutcome RefusedCard(CardOutcome::Cause cause, const platform::Error& error,
                        std::string refusal);
