// Entry point and invocation handler: each invocation carries one GuardDuty
// finding in an SNS notification; it is rendered as a Feishu card and, when
// its severity reaches ALERT_LEVEL, posted to the bot webhook of WEBHOOK_KEY
// on WEBHOOK_HOST, signed with WEBHOOK_SECRET when the bot requires it; the
// key and signing secret come from a Secrets Manager secret instead when
// WEBHOOK_SECRETS_ID names one.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/FeishuAnswer.h"
#include "lib/JsonHandle.h"
#include "lib/WebhookSecrets.h"
#include "platform/https/https_client.h"
#include "platform/lambda/fault.h"
#include "platform/lambda/runtime.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/timetext/timetext.h"
#include "resources/CardJson.h"

namespace {

constexpr std::string_view kFeishuHost = "open.feishu.cn";
constexpr std::string_view kLarkHost = "open.larksuite.com";
constexpr std::string_view kWebhookPath = "/open-apis/bot/v2/hook/";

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

// Logs what the final response says. A 200 whose body reports a refusal is
// no success; a rate limit fails the invocation, so that Lambda's retries
// keep the card; every other answer ends it successfully.
platform::Status ReportOutcome(const https::Response& resp) {
  if (resp.status != 200) {
    const std::string status = std::to_string(resp.status);
    logging::Log("An error occurred while sending a message to the Feishu robot, status code: " +
                 status);
    if (resp.status == 429) return RateLimited("status code " + status);
    return {};
  }
  const auto refusal = ReadRefusal(resp.body);
  if (!refusal) {
    logging::Log("The message has been successfully sent to the Feishu robot");
    return {};
  }
  logging::Log("An error occurred while sending a message to the Feishu robot, code: " +
               refusal->Code + ", msg: " + refusal->Msg);
  if (refusal->RateLimited) return RateLimited("code " + refusal->Code);
  return {};
}

platform::Status SendFailure(const platform::Error& error) {
  logging::Log("An error occurred while sending the request to the Feishu robot: " + error.message);
  return std::unexpected(error);
}

// Posts the card once, signed when there is a secret; only a request that
// gets no final response, and a rate limit, fail the invocation.
platform::Status Deliver(const std::string& webhookURL, std::string_view secret,
                         std::string_view webhookSecret, const CardMessage& data) {
  std::string payloadBytes = EncodeJson(data);
  if (!webhookSecret.empty()) {
    auto signedBody = SignedBody(payloadBytes, webhookSecret);
    if (!signedBody) return SendFailure(signedBody.error());
    payloadBytes = std::move(*signedBody);
  }
  auto resp = https::Post({.url = webhookURL,
                           .contentType = "application/json",
                           .body = payloadBytes,
                           .secret = secret});
  if (!resp) return SendFailure(resp.error());
  return ReportOutcome(*resp);
}

}  // namespace

platform::Status lambdaHandler(lambda::Context ctx, lambda::SNSEvent snsEvent) {
  (void)ctx;  // the request is deliberately not bound to the invocation's deadline
  std::string secret = Getenv("WEBHOOK_KEY");
  std::string alertlevel = Getenv("ALERT_LEVEL");
  std::string webhookHost = Getenv("WEBHOOK_HOST");
  std::string webhookSecret = Getenv("WEBHOOK_SECRET");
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
  // Checked before the filter: a wrong host, or a key beside the secret,
  // fails dropped findings too.
  auto host = ChooseHost(webhookHost);
  if (!host) return std::unexpected(host.error());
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
  return Deliver(webhookURL, secret, webhookSecret, data);
}

int main() {
  if (auto zone = timetext::UseUtcWhereZoneDataIsMissing()) {
    logging::Log("The time zone data of TZ " + *zone + " was not found; times are shown in UTC");
  }
  lambda::Start(lambdaHandler);
}
