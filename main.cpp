// Entry point and invocation handler: each invocation carries one GuardDuty
// finding in an SNS notification; it is rendered as a Feishu card and, when
// its severity reaches ALERT_LEVEL, posted to the bot webhook of WEBHOOK_KEY.
#include <cstdlib>
#include <string>
#include <string_view>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/JsonHandle.h"
#include "platform/https/https_client.h"
#include "platform/lambda/fault.h"
#include "platform/lambda/runtime.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/timetext/timetext.h"
#include "resources/CardJson.h"

namespace {

constexpr std::string_view kWebhookPrefix = "https://open.feishu.cn/open-apis/bot/v2/hook/";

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

// Posts the card once and logs the outcome by status code; only a request
// that gets no final response fails the invocation.
platform::Status Deliver(const std::string& webhookURL, std::string_view secret,
                         const CardMessage& data) {
  std::string payloadBytes = EncodeJson(data);
  auto resp = https::Post({.url = webhookURL,
                           .contentType = "application/json",
                           .body = payloadBytes,
                           .secret = secret});
  if (!resp) {
    logging::Log("An error occurred while sending the request to the Feishu robot: " +
                 resp.error().message);
    return std::unexpected(resp.error());
  }
  if (resp->status == 200) {
    logging::Log("The message has been successfully sent to the Feishu robot");
  } else {
    logging::Log("An error occurred while sending a message to the Feishu robot, status code: " +
                 std::to_string(resp->status));
  }
  return {};
}

}  // namespace

platform::Status lambdaHandler(lambda::Context ctx, lambda::SNSEvent snsEvent) {
  (void)ctx;  // the request is deliberately not bound to the invocation's deadline
  std::string secret = Getenv("WEBHOOK_KEY");
  std::string alertlevel = Getenv("ALERT_LEVEL");
  std::string webhookURL = std::string(kWebhookPrefix) + secret;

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
  if (serverity < *threshold) return {};
  return Deliver(webhookURL, secret, data);
}

int main() {
  if (auto zone = timetext::UseUtcWhereZoneDataIsMissing()) {
    logging::Log("The time zone data of TZ " + *zone + " was not found; times are shown in UTC");
  }
  lambda::Start(lambdaHandler);
}
