// Posting a card to the Feishu (or Lark) bot webhook.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/CardOutcome.h"
#include "lib/FeishuApp.h"
#include "platform/error/error.h"
#include "platform/https/https_client.h"
#include "platform/pacing/pacing.h"
#include "resources/CardJson.h"

// Makes one exchange with the webhook: https::Post, which every caller
// passes down but the tests, whose poster answers from a script.
using WebhookPoster = std::function<platform::Result<https::Response>(const https::Request&)>;

struct Webhook {
  std::string url;                 // the bot's webhook address, the key at its end
  std::string_view webhookKey;     // the part of `url` that no output may show
  std::string_view signingSecret;  // empty: the bot does not verify signatures
  const WebhookPoster& post;       // every exchange with it
};

// An app bot, which sends its cards to one chat through the open platform
// with the tenant token that the process keeps.
struct AppBot {
  FeishuApp app;
  TenantToken& token;
  std::string_view chatId;  // "oc_…", a group the bot is in
};

// How a card's exchanges are bound by the deadline.
enum class Posting {
  WithinDeadline,      // each exchange cut to the time left: none left, none made
  WhateverTimeIsLeft,  // the invocation's one card: budget::MadeAnyway
};

// Posts the card through `webhook.post` when the bot's limits allow, and again
// after a refusal for rate while a typical exchange still fits after the
// wait, logging each answer; each exchange is bound by the deadline as
// `posting` says. The card is held to the bot's bound as posted, signature
// included (EncodeWithinLimit: its description cut where it would not
// fit), so it is called once every element is in. Gives what became of
// the card: delivered; failed when the final answer refused the card for
// itself (kCardRefused, kCardCode); or blocked when it laid the refusal on
// the bot (kBotRefusal, kKeyRefused), when a rate limit outlasts the
// deadline (kRateLimited) and when no final response comes (kNoAnswer).
// Its status fails with the kind "CardRefused" (its message the text of
// the answer's log line), "RateLimited", or the post's own. A card that
// mentions everyone and is refused by such a code (kCardCode) is posted
// once more without the mention, as paced, with a log line that says so:
// a group that forbids the mention refuses the card whole.
CardOutcome Deliver(const Webhook& webhook, const CardMessage& data, const pacing::Limits& limits,
                    Posting posting);

// The same for an app bot: the card sent to its chat (SendCard), held to
// the same bound on the request body, its quoted card included, and paced,
// logged and sent again without the mention alike. The open platform's
// rate limits are kRateLimited; its credentials refused, or a token
// refused again, kKeyRefused; a refusal that holds for every card (the
// bot outside the group, a permission missing, the platform broken)
// kBotRefusal; any other refusal kCardCode; no answer kNoAnswer.
// The message ID of a card delivered is the outcome's messageId.
CardOutcome Deliver(const AppBot& bot, const CardMessage& data, const pacing::Limits& limits,
                    Posting posting);

// The card of the app bot's message `messageId` replaced by `data` in
// place (UpdateCard), held to the same bound, paced and logged as Deliver
// sends, with "The card of the finding has been updated" for an update
// made. Its causes are Deliver's: a message that can no longer be updated
// (recalled, deleted, too old) is refused as the card would be (kCardCode),
// so that a new card takes its place.
CardOutcome Update(const AppBot& bot, std::string_view messageId, const CardMessage& data,
                   const pacing::Limits& limits, Posting posting);
