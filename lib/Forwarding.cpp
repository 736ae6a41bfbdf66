#include "lib/Forwarding.h"

#include <string>
#include <utility>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/CardDetails.h"
#include "lib/Delivery.h"
#include "lib/JsonHandle.h"
#include "lib/Mention.h"
#include "lib/WebhookSecrets.h"
#include "platform/https/https_client.h"
#include "platform/lambda/fault.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "resources/CardJson.h"

namespace {

Forwarded Failed(Forwarded::Fate fate, const platform::Error& error) {
  return {.fate = fate, .status = std::unexpected(error)};
}

// Only a refused card lies with the finding; every other failure of the
// post (no answer, rate limits) waits for something outside it.
Forwarded Posted(platform::Status status) {
  if (status) return {};
  const bool own = status.error().kind == "CardRefused";
  return {.fate = own ? Forwarded::kFailed : Forwarded::kBlocked, .status = std::move(status)};
}

}  // namespace

Forwarded ForwardFinding(const lambda::SNSEvent& snsEvent, const Configuration& config,
                         std::int64_t deadlineMs) {
  const std::string& message = lambda::At(snsEvent.Records, 0).SNS.Message;
  // Parsed once, for the event and for the card's details.
  auto document = json::Parse(message);
  auto event = document ? ProcessJSON(*document) : std::unexpected(document.error());
  if (!event) {
    logging::Log("Failed to load message: " + event.error().message);
    return Failed(Forwarded::kFailed, event.error());
  }
  CardMessage data;
  double serverity = GetAlertServerity(*event);
  logging::Print({"serverity: ", numtext::FormatCompact(serverity)});

  // Cards are assembled before the threshold is known, so their diagnostic
  // lines appear for dropped findings too.
  ProcCard(std::move(*event), data, serverity);
  // Checked before the filter: a malformed threshold, a wrong host,
  // malformed rate limits, a key beside the secret, a CARD_DETAILS not on
  // or off, or a malformed MENTION or MENTION_LEVEL fail dropped findings
  // too.
  auto settings = CheckDelivery(config);
  if (!settings) return Failed(Forwarded::kBlocked, settings.error());
  if (serverity < settings->threshold) return {.fate = Forwarded::kDropped, .status = {}};
  if (settings->cardDetails) AppendCardDetails(json::Cursor{&*document, 0}, data);
  // After every other element, so that below the level the card is as without.
  if (auto mention = MentionElement(settings->mention, serverity)) {
    data.Card.Elements.push_back(std::move(*mention));
  }
  std::string secret = config.secret;
  std::string webhookSecret = config.webhookSecret;
  const pacing::Clock::time_point deadline = pacing::FromEpochMs(deadlineMs);
  // Fetched only for a card that goes out, and kept a while by the process;
  // its retries leave the webhook's exchange its time.
  if (!config.secretsId.empty()) {
    auto stored = FetchWebhookSecrets(config.secretsId, deadline - https::kExchangeTimeout);
    if (!stored) return Failed(Forwarded::kBlocked, stored.error());
    secret = std::move(stored->Key);
    webhookSecret = std::move(stored->Secret);
  }
  // Waits for the bot's limits leave the exchange its whole time limit.
  const pacing::Limits limits{.windows = std::move(settings->windows),
                              .deadline = deadline,
                              .room = https::kExchangeTimeout};
  Delivered delivered = Deliver(
      {.url = WebhookURL(settings->host, secret), .key = secret, .signingSecret = webhookSecret},
      data, limits);
  // A key or signing secret that the bot refuses may have been rotated in
  // the secret since it was fetched: the next card reads it again.
  if (delivered.keyRefused && !config.secretsId.empty()) ForgetWebhookSecrets(config.secretsId);
  return Posted(std::move(delivered.status));
}
