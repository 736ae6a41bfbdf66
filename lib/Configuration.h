// The function's configuration: its environment variables, one row each in
// the table of settings, and the checks that hold them to what they may say.
// The variables are read at every invocation, so that nothing is remembered
// from one to the next; the platform's own (the proxies and certificates of
// the HTTPS client, the AWS requests' region and endpoints, TZ) are read by
// those facilities themselves, the proxies once per process.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/CardActions.h"
#include "lib/CardTexts.h"
#include "lib/Mention.h"
#include "platform/error/error.h"
#include "platform/pacing/pacing.h"

// The variables as text; an unset or empty variable reads as its setting's
// default, which is empty text for most.
struct Configuration {
  std::string webhookKey;           // WEBHOOK_KEY
  std::string alertlevel;           // ALERT_LEVEL
  std::string webhookHost;          // WEBHOOK_HOST
  std::string signingSecret;        // WEBHOOK_SECRET
  std::string rateLimit;            // WEBHOOK_RATE_LIMIT
  std::string secretsId;            // WEBHOOK_SECRETS_ID
  std::string undeliveredQueueUrl;  // UNDELIVERED_QUEUE_URL
  std::string cardDetails;          // CARD_DETAILS
  std::string cardLanguages;        // CARD_LANGUAGES
  std::string cardTimeZone;         // CARD_TIME_ZONE
  std::string mention;              // MENTION
  std::string mentionLevel;         // MENTION_LEVEL
  std::string stormDigest;          // STORM_DIGEST
  std::string appId;                // FEISHU_APP_ID
  std::string appSecret;            // FEISHU_APP_SECRET
  std::string chatId;               // FEISHU_CHAT_ID
  std::string findingsTable;        // FINDINGS_TABLE
  std::string encryptKey;           // FEISHU_ENCRYPT_KEY
  std::string verificationToken;    // FEISHU_VERIFICATION_TOKEN
  std::string actors;               // ACTORS
  std::string guardDutyRoleArn;     // GUARDDUTY_ROLE_ARN
};

// Whether the cards go to an app bot's chat (FEISHU_CHAT_ID set) rather
// than to a custom bot's webhook.
bool AppMode(const Configuration& config);

// What the checks make of the variables that decide a card's delivery.
struct DeliverySettings {
  double threshold = 0;
  std::string_view host;  // the webhook's host, and the open platform's
  std::vector<pacing::Window> windows;
  bool cardDetails = false;                     // the card's details and its button
  std::vector<Locale> languages{Locale::EnUs};  // the card's, the first its fallback
  std::optional<timetext::Zone> cardZone;       // of the card's times; none: as written
  Mention mention;                              // whom a card mentions, and from which severity
  int stormDigest = 0;  // the fewest findings of a batch sent as a digest; 0: none
  Actors actors;        // who may act from the app bot's cards; none: no actions
};

// One environment variable of the function.
struct Setting {
  const char* name;                   // the variable
  std::string Configuration::* text;  // where ReadConfiguration keeps its text
  std::string_view fallback;          // what unset or empty reads as; "": nothing
  bool secret;                        // in no log line, error or output, nor the template
  // What the text makes of the settings, or the failure that names the
  // variable; null for a text taken as it is.
  platform::Status (*check)(std::string_view text, const Configuration& config,
                            DeliverySettings& settings);
};

// Each of the function's own variables once, in the order of their checks.
std::span<const Setting> Settings();

Configuration ReadConfiguration();

// The settings, or the failure of the first check that does not hold, in
// the table's order, its message naming the variable: a ConfigError, but
// for ALERT_LEVEL, whose failure is its number's parse failure.
platform::Result<DeliverySettings> CheckDelivery(const Configuration& config);

// The bot's webhook address for `key` on `host`.
std::string WebhookURL(std::string_view host, std::string_view key);
