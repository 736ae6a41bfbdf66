#include "lib/Configuration.h"

#include <array>
#include <initializer_list>
#include <utility>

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

// Unset or empty, the bot's own limits: a custom bot takes at most 5 cards
// in a second and 100 in a minute; an app may send 5 messages a second to
// one chat, and 50 a second and 1000 a minute in all.
constexpr std::string_view kWebhookRateLimit = "5/1,100/60";
constexpr std::string_view kAppRateLimit = "5/1,1000/60";

platform::Status CheckRateLimit(std::string_view rateLimit, const Configuration& config,
                                DeliverySettings& settings) {
  if (rateLimit.empty()) rateLimit = AppMode(config) ? kAppRateLimit : kWebhookRateLimit;
  auto windows = pacing::ParseWindows(rateLimit);
  if (!windows) {
    return platform::Fail(windows.error().kind, "WEBHOOK_RATE_LIMIT: " + windows.error().message);
  }
  settings.windows = std::move(*windows);
  return {};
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
  return CheckSecretsSource(secretsId, {.webhookKey = config.webhookKey,
                                        .signingSecret = config.signingSecret,
                                        .appId = config.appId,
                                        .appSecret = config.appSecret,
                                        .encryptKey = config.encryptKey,
                                        .verificationToken = config.verificationToken});
}

// The names of the variables among `named` whose text is empty, or whose
// text is not: "FEISHU_APP_ID and FEISHU_CHAT_ID".
std::string Names(std::initializer_list<std::pair<std::string_view, bool>> named) {
  std::vector<std::string_view> names;
  for (const auto& [name, listed] : named) {
    if (listed) names.push_back(name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

platform::Status ConfigError(std::string message) {
  return platform::Fail("ConfigError", std::move(message));
}

// Exactly one bot: a custom bot's webhook (WEBHOOK_KEY, and WEBHOOK_SECRET
// if it verifies signatures) or an app bot (FEISHU_APP_ID,
// FEISHU_APP_SECRET and FEISHU_CHAT_ID), either's credentials possibly in
// the secret of WEBHOOK_SECRETS_ID instead. The failures name variables,
// never their texts. Neither is the webhook's mode, as it has always been:
// its empty key is the bot's to refuse.
platform::Status CheckBot(std::string_view chatId, const Configuration& config,
                          DeliverySettings& /*settings*/) {
  const bool webhook = !config.webhookKey.empty() || !config.signingSecret.empty();
  const bool app = !config.appId.empty() || !config.appSecret.empty() || !chatId.empty();
  if (webhook && app) {
    return ConfigError(Names({{"WEBHOOK_KEY", !config.webhookKey.empty()},
                              {"WEBHOOK_SECRET", !config.signingSecret.empty()}}) +
                       " configure a custom bot's webhook and " +
                       Names({{"FEISHU_APP_ID", !config.appId.empty()},
                              {"FEISHU_APP_SECRET", !config.appSecret.empty()},
                              {"FEISHU_CHAT_ID", !chatId.empty()}}) +
                       " an app bot: set the variables of one of them only");
  }
  if (!app) return {};
  const bool fromSecret = !config.secretsId.empty();
  const std::string missing = Names({{"FEISHU_APP_ID", !fromSecret && config.appId.empty()},
                                     {"FEISHU_APP_SECRET", !fromSecret && config.appSecret.empty()},
                                     {"FEISHU_CHAT_ID", chatId.empty()}});
  if (!missing.empty()) {
    return ConfigError(
        "an app bot needs FEISHU_APP_ID, FEISHU_APP_SECRET (or WEBHOOK_SECRETS_ID) "
        "and FEISHU_CHAT_ID: " +
        missing + " unset or empty");
  }
  if (!chatId.starts_with("oc_")) {
    return ConfigError("FEISHU_CHAT_ID: " + numtext::Quote(chatId) +
                       " is not a group's chat ID (oc_…)");
  }
  return {};
}

// An IAM role's ARN: arn:<partition>:iam::<12 digits>:role/<path and name>.
platform::Status CheckRoleArn(std::string_view arn, const Configuration& /*config*/,
                              DeliverySettings& /*settings*/) {
  if (arn.empty()) return {};
  const auto malformed = [&] {
    return ConfigError("GUARDDUTY_ROLE_ARN: " + numtext::Quote(arn) +
                       " is not an IAM role's ARN (arn:aws:iam::123456789012:role/…)");
  };
  if (!arn.starts_with("arn:")) return malformed();
  const auto iam = arn.find(":iam::");
  if (iam == std::string_view::npos || iam <= 4) return malformed();
  const std::string_view rest = arn.substr(iam + 6);
  if (rest.size() < 19 || rest.substr(12, 6) != ":role/") return malformed();
  for (const char c : rest.substr(0, 12)) {
    if (c < '0' || c > '9') return malformed();
  }
  for (const char c : rest.substr(18)) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return malformed();
  }
  return {};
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
    // Unset: the bot's own limits, a custom bot's or an app's.
    Setting{.name = "WEBHOOK_RATE_LIMIT",
            .text = &Configuration::rateLimit,
            .fallback = "",
            .secret = false,
            .check = CheckRateLimit},
    // The secret that holds the key and signing secret instead.
    Setting{.name = "WEBHOOK_SECRETS_ID",
            .text = &Configuration::secretsId,
            .fallback = "",
            .secret = false,
            .check = CheckSecretsId},
    // An app bot instead of the webhook: its credentials, and the group
    // its cards go to, which decides the mode.
    Setting{.name = "FEISHU_APP_ID",
            .text = &Configuration::appId,
            .fallback = "",
            .secret = false,
            .check = nullptr},
    Setting{.name = "FEISHU_APP_SECRET",
            .text = &Configuration::appSecret,
            .fallback = "",
            .secret = true,
            .check = nullptr},
    Setting{.name = "FEISHU_CHAT_ID",
            .text = &Configuration::chatId,
            .fallback = "",
            .secret = false,
            .check = CheckBot},
    // What verifies the callbacks of the app's cards on the function's
    // URL: the app's Encrypt Key and Verification Token.
    Setting{.name = "FEISHU_ENCRYPT_KEY",
            .text = &Configuration::encryptKey,
            .fallback = "",
            .secret = true,
            .check = nullptr},
    Setting{.name = "FEISHU_VERIFICATION_TOKEN",
            .text = &Configuration::verificationToken,
            .fallback = "",
            .secret = true,
            .check = nullptr},
    // The DynamoDB table of the app bot's cards, by which a finding's later
    // publications update its card in place; unset: a new card each. The
    // webhook's cards cannot be updated, and it is not used for them.
    Setting{.name = "FINDINGS_TABLE",
            .text = &Configuration::findingsTable,
            .fallback = "",
            .secret = false,
            .check = nullptr},
    Setting{.name = "CARD_DETAILS",
            .text = &Configuration::cardDetails,
            .fallback = "off",
            .secret = false,
            .check = Into<ParseCardDetails, &DeliverySettings::cardDetails>},
    // Unset: en_us alone, the card as it has always been.
    Setting{.name = "CARD_LANGUAGES",
            .text = &Configuration::cardLanguages,
            .fallback = "en_us",
            .secret = false,
            .check = Into<ParseCardLanguages, &DeliverySettings::languages>},
    // Unset: each time as the finding writes it (the translated ones in UTC).
    Setting{.name = "CARD_TIME_ZONE",
            .text = &Configuration::cardTimeZone,
            .fallback = "",
            .secret = false,
            .check = Into<ParseCardTimeZone, &DeliverySettings::cardZone>},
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
    // Who may act on the findings from the app bot's cards; empty: nobody,
    // and the cards offer no actions.
    Setting{.name = "ACTORS",
            .text = &Configuration::actors,
            .fallback = "",
            .secret = false,
            .check = Into<ParseActors, &DeliverySettings::actors>},
    // A role whose credentials act on the findings (GuardDuty's
    // administrator account's); empty: the function's own.
    Setting{.name = "GUARDDUTY_ROLE_ARN",
            .text = &Configuration::guardDutyRoleArn,
            .fallback = "",
            .secret = false,
            .check = CheckRoleArn},
    // The queue of undelivered findings that a replay reads.
    Setting{.name = "UNDELIVERED_QUEUE_URL",
            .text = &Configuration::undeliveredQueueUrl,
            .fallback = "",
            .secret = false,
            .check = nullptr},
};

}  // namespace

bool AppMode(const Configuration& config) {
  return !config.chatId.empty();
}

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
