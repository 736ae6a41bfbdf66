// Entry point and invocation handler: each invocation carries one GuardDuty
// finding in an SNS notification; it is rendered as a Feishu card and, when
// its severity reaches ALERT_LEVEL, posted to the bot webhook of WEBHOOK_KEY
// on WEBHOOK_HOST, signed with WEBHOOK_SECRET when the bot requires it, and
// paced to the bot's limits (WEBHOOK_RATE_LIMIT).
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/FeishuAnswer.h"
#include "lib/JsonHandle.h"
#include "platform/https/https_client.h"
#include "platform/lambda/fault.h"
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

// A bot with signature verification takes the card with a `timestamp`
// (Unix seconds, as text) and a `sign` in front of its members: the Base64
// of the HMAC-SHA256, keyed with the timestamp, a newline and the secret,
// of an empty message.
platform::Result<std::string> SignedBody(std::string_view payloadBytes,
                                         std::string_view webhookSecret) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  auto sign = https::HmacSha256Base64(timestamp + "\n" + std::string(webhookSecret), "");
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

// The invocation's result for one post, and what pacing needs to know of it.
struct Posted {
  platform::Status status;
  pacing::Attempt attempt;
};

Posted RefusedForRate(const https::Response& resp, const std::string& answer) {
  return {RateLimited(answer),
          {.refusedForRate = true, .retryAfter = resp.retryAfter, .refusal = answer}};
}

// Logs what the final response says. A 200 whose body reports a refusal is
// no success; a rate limit fails the post, so that it is made again or
// Lambda's retries keep the card; every other answer ends it successfully.
Posted ReportOutcome(const https::Response& resp) {
  if (resp.status != 200) {
    const std::string status = std::to_string(resp.status);
    logging::Log("An error occurred while sending a message to the Feishu robot, status code: " +
                 status);
    if (resp.status == 429) return RefusedForRate(resp, "status code " + status);
    return {};
  }
  const auto refusal = ReadRefusal(resp.body);
  if (!refusal) {
    logging::Log("The message has been successfully sent to the Feishu robot");
    return {};
  }
  logging::Log("An error occurred while sending a message to the Feishu robot, code: " +
               refusal->Code + ", msg: " + refusal->Msg);
  if (refusal->RateLimited) return RefusedForRate(resp, "code " + refusal->Code);
  return {};
}

platform::Status SendFailure(const platform::Error& error) {
  logging::Log("An error occurred while sending the request to the Feishu robot: " + error.message);
  return std::unexpected(error);
}

// One post of the card, signed afresh when there is a secret.
Posted PostOnce(const std::string& webhookURL, std::string_view secret,
                std::string_view webhookSecret, const std::string& payloadBytes) {
  std::string body = payloadBytes;
  if (!webhookSecret.empty()) {
    auto signedBody = SignedBody(payloadBytes, webhookSecret);
    if (!signedBody) return {SendFailure(signedBody.error()), {}};
    body = std::move(*signedBody);
  }
  auto resp = https::Post(
      {.url = webhookURL, .contentType = "application/json", .body = body, .secret = secret});
  if (!resp) return {SendFailure(resp.error()), {}};
  return ReportOutcome(*resp);
}

// Posts the card when the bot's limits allow, again after a refusal for
// rate while the deadline allows; only a request that gets no final
// response, and a rate limit that outlasts the deadline, fail the invocation.
platform::Status Deliver(const std::string& webhookURL, std::string_view secret,
                         std::string_view webhookSecret, const CardMessage& data,
                         const pacing::Limits& limits) {
  const std::string payloadBytes = EncodeJson(data);
  platform::Status result;
  const auto paced = pacing::RunPaced(limits, pacing::ProcessHistory(), [&] {
    Posted posted = PostOnce(webhookURL, secret, webhookSecret, payloadBytes);
    result = std::move(posted.status);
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
  return RateLimited("no time to wait " + wait + " before the invocation's deadline");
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
  std::string secret = Getenv("WEBHOOK_KEY");
  std::string alertlevel = Getenv("ALERT_LEVEL");
  std::string webhookHost = Getenv("WEBHOOK_HOST");
  std::string webhookSecret = Getenv("WEBHOOK_SECRET");
  std::string rateLimit = Getenv("WEBHOOK_RATE_LIMIT");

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
  // Checked before the filter: a wrong host fails dropped findings too.
  auto host = ChooseHost(webhookHost);
  if (!host) return std::unexpected(host.error());
  auto windows = ParseRateLimit(rateLimit);
  if (!windows) return std::unexpected(windows.error());
  if (serverity < *threshold) return {};
  std::string webhookURL = "https://" + std::string(*host) + std::string(kWebhookPath) + secret;
  // Waits for the bot's limits leave the exchange its whole time limit.
  const pacing::Limits limits{.windows = std::move(*windows),
                              .deadline = pacing::FromEpochMs(ctx.DeadlineMs),
                              .room = https::kExchangeTimeout};
  return Deliver(webhookURL, secret, webhookSecret, data, limits);
}

int main() {
  if (auto zone = timetext::UseUtcWhereZoneDataIsMissing()) {
    logging::Log("The time zone data of TZ " + *zone + " was not found; times are shown in UTC");
  }
  lambda::Start(lambdaHandler);
}
