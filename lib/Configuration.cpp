#include "lib/Configuration.h"

#include <cstdlib>

#include "lib/CardDetails.h"
#include "lib/Digest.h"
#include "lib/WebhookSecrets.h"
#include "platform/numtext/number_text.h"

namespace {

constexpr std::string_view kFeishuHost = "open.feishu.cn";
constexpr std::string_view kLarkHost = "open.larksuite.com";
constexpr std::string_view kWebhookPath = "/open-apis/bot/v2/hook/";
// A custom bot takes at most 5 cards in a second and 100 in a minute.
constexpr std::string_view kDefaultRateLimit = "5/1,100/60";

// An unset variable reads as empty text.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A severity in the forms ALERT_LEVEL takes, its failure naming `variable`.
platform::Result<double> ParseSeverity(std::string_view variable, std::string_view text) {
  auto severity = numtext::ParseFloat(text);
  if (!severity) {
    return platform::Fail(severity.error().kind,
                          std::string(variable) + ": " + severity.error().message);
  }
  return severity;
}

platform::Result<Mention> ParseMentionSettings(std::string_view mention,
                                               std::string_view mentionLevel) {
  auto ids = ParseMention(mention);
  if (!ids) return std::unexpected(ids.error());
  if (mentionLevel.empty()) return Mention{.ids = std::move(*ids), .level = kDefaultMentionLevel};
  // A ConfigError, as every malformed variable but ALERT_LEVEL is.
  auto level = ParseSeverity("MENTION_LEVEL", mentionLevel);
  if (!level) return platform::Fail("ConfigError", level.error().message);
  return Mention{.ids = std::move(*ids), .level = *level};
}

// Feishu's own service or Lark, its international one: the same bots,
// paths and answers. Nothing else may receive the card.
platform::Result<std::string_view> ChooseHost(std::string_view webhookHost) {
  if (webhookHost.empty() || webhookHost == kFeishuHost) return kFeishuHost;
  if (webhookHost == kLarkHost) return kLarkHost;
  return platform::Fail("ConfigError", "WEBHOOK_HOST: " + numtext::Quote(webhookHost) +
                                           " is not open.feishu.cn or open.larksuite.com");
}

// WEBHOOK_RATE_LIMIT, or the limits of a Feishu or Lark custom bot.
platform::Result<std::vector<pacing::Window>> ParseRateLimit(std::string_view rateLimit) {
  auto windows = pacing::ParseWindows(rateLimit.empty() ? kDefaultRateLimit : rateLimit);
  if (!windows) {
    return platform::Fail(windows.error().kind, "WEBHOOK_RATE_LIMIT: " + windows.error().message);
  }
  return windows;
}

}  // namespace

Configuration ReadConfiguration() {
  return {.secret = Getenv("WEBHOOK_KEY"),
          .alertlevel = Getenv("ALERT_LEVEL"),
          .webhookHost = Getenv("WEBHOOK_HOST"),
          .webhookSecret = Getenv("WEBHOOK_SECRET"),
          .rateLimit = Getenv("WEBHOOK_RATE_LIMIT"),
          .secretsId = Getenv("WEBHOOK_SECRETS_ID"),
          .undeliveredQueueUrl = Getenv("UNDELIVERED_QUEUE_URL"),
          .cardDetails = Getenv("CARD_DETAILS"),
          .mention = Getenv("MENTION"),
          .mentionLevel = Getenv("MENTION_LEVEL"),
          .stormDigest = Getenv("STORM_DIGEST")};
}

platform::Result<DeliverySettings> CheckDelivery(const Configuration& config) {
  auto threshold = ParseSeverity("ALERT_LEVEL", config.alertlevel);
  if (!threshold) return std::unexpected(threshold.error());
  auto host = ChooseHost(config.webhookHost);
  if (!host) return std::unexpected(host.error());
  auto windows = ParseRateLimit(config.rateLimit);
  if (!windows) return std::unexpected(windows.error());
  auto source = CheckSecretsSource(config.secretsId, {config.secret, config.webhookSecret});
  if (!source) return std::unexpected(source.error());
  auto details = ParseCardDetails(config.cardDetails);
  if (!details) return std::unexpected(details.error());
  auto mention = ParseMentionSettings(config.mention, config.mentionLevel);
  if (!mention) return std::unexpected(mention.error());
  auto digest = ParseStormDigest(config.stormDigest);
  if (!digest) return std::unexpected(digest.error());
  return DeliverySettings{.threshold = *threshold,
                          .host = *host,
                          .windows = std::move(*windows),
                          .cardDetails = *details,
                          .mention = std::move(*mention),
                          .stormDigest = *digest};
}

std::string WebhookURL(std::string_view host, std::string_view key) {
  return "https://" + std::string(host) + std::string(kWebhookPath) + std::string(key);
}
