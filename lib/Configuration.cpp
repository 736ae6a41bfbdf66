#include "lib/Configuration.h"

#include <array>

#include "lib/CardDetails.h"
#include "lib/Digest.h"
#include "lib/WebhookSecrets.h"
#include "platform/environment/environment.h"
#include "platform/numtext/number_text.h"

namespace {

constexpr std::string_view kFeishuHost = "open.feishu.cn";
constexpr std::string_view kLarkHost = "open.larksuite.com";
constexpr std::string_view kWebhookPath = "/open-apis/bot/v2/hook/";

// A severity in the forms ALERT_LEVEL takes, its failure naming `variable`.
platform::Result<double> ParseSeverity(std::string_view variable, std::string_view text) {
  auto severity = numtext::ParseFloat(text);
  if (!severity) {
    return platform::Fail(severity.error().kind,
                          std::string(variable) + ": " + severity.error().message);
  }
  return severity;
}

platform::Result<double> ParseThreshold(std::string_view alertlevel) {
  return ParseSeverity("ALERT_LEVEL", alertlevel);
}

// A ConfigError, as every malformed variable but ALERT_LEVEL is.
platform::Result<double> ParseMentionLevel(std::string_view mentionLevel) {
  auto level = ParseSeverity("MENTION_LEVEL", mentionLevel);
  if (!level) return platform::Fail("ConfigError", level.error().message);
  return level;
}

// Feishu's own service or Lark, its international one: the same bots,
// paths and answers. Nothing else may receive the card.
platform::Result<std::string_view> ChooseHost(std::string_view webhookHost) {
  if (webhookHost == kFeishuHost) return kFeishuHost;
  if (webhookHost == kLarkHost) return kLarkHost;
  return platform::Fail("ConfigError", "WEBHOOK_HOST: " + numtext::Quote(webhookHost) +
                                           " is not open.feishu.cn or open.larksuite.com");
}

platform::Result<std::vector<pacing::Window>> ParseRateLimit(std::string_view rateLimit) {
  auto windows = pacing::ParseWindows(rateLimit);
  if (!windows) {
    return platform::Fail(windows.error().kind, "WEBHOOK_RATE_LIMIT: " + windows.error().message);
  }
  return windows;
}

// The check of a variable whose text Parse turns into one member of the
// settings.
template <auto Parse, auto Member>
platform::Status Into(std::string_view text, const Configuration& /*config*/,
                      DeliverySettings& settings) {
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  settings.*Member = std::move(*parsed);
  return {};
}

platform::Status CheckMention(std::string_view mention, const Configuration& /*config*/,
                              DeliverySettings& settings) {
  auto ids = ParseMention(mention);
  if (!ids) return std::unexpected(ids.error());
  settings.mention.ids = std::move(*ids);
  return {};
}

platform::Status CheckMentionLevel(std::string_view mentionLevel, const Configuration& /*config*/,
                                   DeliverySettings& settings) {
  auto level = ParseMentionLevel(mentionLevel);
  if (!level) return std::unexpected(level.error());
  settings.mention.level = *level;
  return {};
}

platform::Status CheckSecretsId(std::string_view secretsId, const Configuration& config,
                                DeliverySettings& /*settings*/) {
  return CheckSecretsSource(secretsId, {config.webhookKey, config.signingSecret});
}

// The rows' order is the order of the checks, which decides the error of
// a configuration with several faults.
constexpr std::array kSettings = {
    // The bot's key: the last part of its webhook address.
    Setting{.name = "WEBHOOK_KEY",
            .text = &Configuration::webhookKey,
            .fallback = "",
            .secret = true,
            .check = nullptr},
    // The bot's signing secret; empty: the cards go unsigned.
    Setting{.name = "WEBHOOK_SECRET",
            .text = &Configuration::signingSecret,
            .fallback = "",
            .secret = true,
            .check = nullptr},
    // The threshold; required.
    Setting{.name = "ALERT_LEVEL",
            .text = &Configuration::alertlevel,
            .fallback = "",
            .secret = false,
            .check = Into<ParseThreshold, &DeliverySettings::threshold>},
    Setting{.name = "WEBHOOK_HOST",
            .text = &Configuration::webhookHost,
            .fallback = kFeishuHost,
            .secret = false,
            .check = Into<ChooseHost, &DeliverySettings::host>},
    // A custom bot takes at most 5 cards in a second and 100 in a minute.
    Setting{.name = "WEBHOOK_RATE_LIMIT",
            .text = &Configuration::rateLimit,
            .fallback = "5/1,100/60",
            .secret = false,
            .check = Into<ParseRateLimit, &DeliverySettings::windows>},
    // The secret that holds the key and signing secret instead.
    Setting{.name = "WEBHOOK_SECRETS_ID",
            .text = &Configuration::secretsId,
            .fallback = "",
            .secret = false,
            .check = CheckSecretsId},
    Setting{.name = "CARD_DETAILS",
            .text = &Configuration::cardDetails,
            .fallback = "off",
            .secret = false,
            .check = Into<ParseCardDetails, &DeliverySettings::cardDetails>},
    // Empty: nobody.
    Setting{.name = "MENTION",
            .text = &Configuration::mention,
            .fallback = "",
            .secret = false,
            .check = CheckMention},
    // High.
    Setting{.name = "MENTION_LEVEL",
            .text = &Configuration::mentionLevel,
            .fallback = "7",
            .secret = false,
            .check = CheckMentionLevel},
    Setting{.name = "STORM_DIGEST",
            .text = &Configuration::stormDigest,
            .fallback = "off",
            .secret = false,
            .check = Into<ParseStormDigest, &DeliverySettings::stormDigest>},
    // The queue of undelivered findings that a replay reads.
    Setting{.name = "UNDELIVERED_QUEUE_URL",
            .text = &Configuration::undeliveredQueueUrl,
            .fallback = "",
            .secret = false,
            .check = nullptr},
};

}  // namespace

std::span<const Setting> Settings() {
  return kSettings;
}

Configuration ReadConfiguration() {
  Configuration config;
  for (const Setting& setting : kSettings) {
    std::string text = environment::Read(setting.name);
    config.*setting.text = text.empty() ? std::string(setting.fallback) : std::move(text);
  }
  return config;
}

platform::Result<DeliverySettings> CheckDelivery(const Configuration& config) {
  DeliverySettings settings;
  for (const Setting& setting : kSettings) {
    if (setting.check == nullptr) continue;
    auto checked = setting.check(config.*setting.text, config, settings);
    if (!checked) return std::unexpected(checked.error());
  }
  return settings;
}

std::string WebhookURL(std::string_view host, std::string_view key) {
  return "https://" + std::string(host) + std::string(kWebhookPath) + std::string(key);
}
