// Posting a card to the Feishu (or Lark) bot webhook.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/pacing/pacing.h"
#include "resources/CardJson.h"

struct Webhook {
  std::string url;                 // the bot's webhook address, the key at its end
  std::string_view key;            // the part of `url` that no output may show
  std::string_view signingSecret;  // empty: the bot does not verify signatures
};

struct Delivered {
  platform::Status status;  // the invocation's result
  // The final answer refused the key (status 404) or its signature (code
  // 19021): the key or signing secret in use may be outdated.
  bool keyRefused = false;
  // Set when the final answer lays the refusal on the bot, not on this card
  // (the bot is gone, barred or broken, or refuses the signature or the
  // caller's address), so that no other card would get through either:
  // the answer, such as "status code 404" or "code 19022".
  std::string botRefusal{};
  // Set when the final answer's refusal code lays the refusal on what the
  // card says, not on the bot: the answer, such as "code 9499".
  std::string cardRefusal{};
};

// How a card's exchanges are bound by the deadline.
enum class Posting {
  kWithinDeadline,      // each exchange cut to the time left: none left, none made
  kWhateverTimeIsLeft,  // the invocation's one card: budget::MadeAnyway
};

// Posts the card when the bot's limits allow, and again after a refusal for
// rate while a typical exchange still fits after the wait, logging each
// answer; each exchange is bound by the deadline as `posting` says. The
// card is held to the bot's bound as posted, signature included
// (EncodeWithinLimit: its description cut where it would not fit), so it
// is called once every element is in. Fails when no final response comes
// (its own kind), when a rate limit outlasts the deadline ("RateLimited"),
// and when the final answer did not show the card ("CardRefused", its
// message the text of the answer's log line). A card that mentions
// everyone and is refused by such a code is posted once more without the
// mention, as paced, with a log line that says so: a group that forbids
// the mention refuses the card whole.
Delivered Deliver(const Webhook& webhook, const CardMessage& data, const pacing::Limits& limits,
                  Posting posting);
