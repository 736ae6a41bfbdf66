// The function's configuration: its environment variables, read afresh at
// every invocation so that a change takes effect at the next one, and the
// checks that hold them to what they may say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/Mention.h"
#include "platform/error/error.h"
#include "platform/pacing/pacing.h"

// The variables as text; an unset variable reads as empty text.
struct Configuration {
  std::string secret;               // WEBHOOK_KEY
  std::string alertlevel;           // ALERT_LEVEL
  std::string webhookHost;          // WEBHOOK_HOST
  std::string webhookSecret;        // WEBHOOK_SECRET
  std::string rateLimit;            // WEBHOOK_RATE_LIMIT
  std::string secretsId;            // WEBHOOK_SECRETS_ID
  std::string undeliveredQueueUrl;  // UNDELIVERED_QUEUE_URL
  std::string cardDetails;          // CARD_DETAILS
  std::string mention;              // MENTION
  std::string mentionLevel;         // MENTION_LEVEL
  std::string stormDigest;          // STORM_DIGEST
};

Configuration ReadConfiguration();

// What the checks make of the variables that decide a card's delivery.
struct DeliverySettings {
  double threshold = 0;
  std::string_view host;  // the webhook's host
  std::vector<pacing::Window> windows;
  bool cardDetails = false;  // the card's details and its button
  Mention mention;           // whom a card mentions, and from which severity
  int stormDigest = 0;       // the fewest findings of a batch sent as a digest; 0: none
};

// The threshold, the webhook's host and the bot's rate limits, or the
// failure of the first check that does not hold, its message naming the
// variable: ALERT_LEVEL must be a number, WEBHOOK_HOST Feishu's host or
// Lark's (empty: Feishu's), WEBHOOK_RATE_LIMIT well formed (empty: a custom
// bot's limits), WEBHOOK_SECRETS_ID stands alone, CARD_DETAILS is on or
// off (empty: off), MENTION is all or IDs (empty: nobody), MENTION_LEVEL
// a number as ALERT_LEVEL is (empty: 7), and STORM_DIGEST is off or a
// whole number from 2 (empty: off) (ConfigError).
platform::Result<DeliverySettings> CheckDelivery(const Configuration& config);

// The bot's webhook address for `key` on `host`.
std::string WebhookURL(std::string_view host, std::string_view key);
