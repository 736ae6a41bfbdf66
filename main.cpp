// Entry point and invocation handler: each invocation carries one GuardDuty
// finding in an SNS notification; it is rendered as a Feishu card and, when
// its severity reaches ALERT_LEVEL, posted to the bot webhook of WEBHOOK_KEY
// on WEBHOOK_HOST, signed with WEBHOOK_SECRET when the bot requires it, and
// paced to the bot's limits (WEBHOOK_RATE_LIMIT); the key and signing secret
// come from a Secrets Manager secret instead when WEBHOOK_SECRETS_ID names one.
#include <cstdlib>
#include <string>
#include <string_view>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/Delivery.h"
#include "lib/JsonHandle.h"
#include "lib/WebhookSecrets.h"
#include "platform/https/https_client.h"
#include "platform/lambda/fault.h"
#include "platform/lambda/queued_notifications.h"
#include "platform/lambda/runtime.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/pacing/pacing.h"
#include "platform/timetext/timetext.h"
#include "resources/CardJson.h"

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

platform::Result<double> ParseThreshold(std::string_view alertlevel) {
  auto threshold = numtext::ParseFloat(alertlevel);
  if (!threshold) {
    return platform::Fail(threshold.error().kind, "ALERT_LEVEL: " + threshold.error().message);
  }
  return threshold;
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

platform::Status lambdaHandler(lambda::Context ctx, lambda::SNSEvent snsEvent) {
  // From the stack's queue: each record's notification handled as SNS hands it over.
  if (auto queued = lambda::HandleQueuedNotifications(ctx, snsEvent, lambdaHandler)) return *queued;
  std::string secret = Getenv("WEBHOOK_KEY");
  std::string alertlevel = Getenv("ALERT_LEVEL");
  std::string webhookHost = Getenv("WEBHOOK_HOST");
  std::string webhookSecret = Getenv("WEBHOOK_SECRET");
  std::string rateLimit = Getenv("WEBHOOK_RATE_LIMIT");
  std::string secretsId = Getenv("WEBHOOK_SECRETS_ID");

  const std::string& message = lambda::At(snsEvent.Records, 0).SNS.Message;
  auto event = ProcessJSON(message);
  if (!event) {
    logging::Log("Failed to load message: " + event.error().message);
    return std::unexpected(event.error());
  }
  CardMessage data;
  double serverity = GetAlertServerity(*event);
  logging::Print({"serverity: ", numtext::FormatCompact(serverity)});

  // Cards are assembled before the threshold is known, so their diagnostic
  // lines appear for dropped findings too.
  ProcCard(std::move(*event), data, serverity);
  auto threshold = ParseThreshold(alertlevel);
  if (!threshold) return std::unexpected(threshold.error());
  // Checked before the filter: a wrong host, malformed rate limits, or a
  // key beside the secret fail dropped findings too.
  auto host = ChooseHost(webhookHost);
  if (!host) return std::unexpected(host.error());
  auto windows = ParseRateLimit(rateLimit);
  if (!windows) return std::unexpected(windows.error());
  auto source = CheckSecretsSource(secretsId, {secret, webhookSecret});
  if (!source) return std::unexpected(source.error());
  if (serverity < *threshold) return {};
  // Fetched only for a card that goes out, and kept a while by the process.
  if (!secretsId.empty()) {
    auto stored = FetchWebhookSecrets(secretsId);
    if (!stored) return std::unexpected(stored.error());
    secret = std::move(stored->Key);
    webhookSecret = std::move(stored->Secret);
  }
  std::string webhookURL = "https://" + std::string(*host) + std::string(kWebhookPath) + secret;
  // Waits for the bot's limits leave the exchange its whole time limit.
  const pacing::Limits limits{.windows = std::move(*windows),
                              .deadline = pacing::FromEpochMs(ctx.DeadlineMs),
                              .room = https::kExchangeTimeout};
  return Deliver({.url = webhookURL, .key = secret, .signingSecret = webhookSecret}, data, limits);
}

int main() {
  if (auto zone = timetext::UseUtcWhereZoneDataIsMissing()) {
    logging::Log("The time zone data of TZ " + *zone + " was not found; times are shown in UTC");
  }
  lambda::Start(lambdaHandler);
}
