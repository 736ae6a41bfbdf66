#include "lib/Forwarding.h"

#include <optional>
#include <string>
#include <utility>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/CardDetails.h"
#include "lib/Delivery.h"
#include "lib/Digest.h"
#include "lib/JsonHandle.h"
#include "lib/Mention.h"
#include "lib/WebhookSecrets.h"
#include "platform/budget/budget.h"
#include "platform/lambda/fault.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "resources/CardJson.h"

namespace {

Forwarded Failed(Forwarded::Fate fate, const platform::Error& error) {
  return {.fate = fate, .status = std::unexpected(error), .why = error.message};
}

// Only a card refused for itself lies with the finding; every other
// failure of the post (no answer, rate limits, a bot that refuses every
// card) waits for something outside it.
Forwarded Posted(Delivered delivered) {
  if (delivered.status) return {};
  if (!delivered.botRefusal.empty()) {
    return {.fate = Forwarded::kBlocked,
            .status = std::move(delivered.status),
            .why = "the Feishu robot refuses every card: " + delivered.botRefusal};
  }
  const bool own = delivered.status.error().kind == "CardRefused";
  return Failed(own ? Forwarded::kFailed : Forwarded::kBlocked, delivered.status.error());
}

// A finding taken as far as its post: decoded, its card assembled and held
// to the threshold.
struct Prepared {
  std::optional<Forwarded> done;  // what became of it before any post
  CardMessage card;
  std::optional<DigestEntry> entry;  // when it may go into a digest
};

Prepared Prepare(const lambda::SNSEventRecord& record,
                 const platform::Result<DeliverySettings>& settings, bool forDigest) {
  const std::string& message = record.SNS.Message;
  // Parsed once, for the event and for the card's details.
  auto document = json::Parse(message);
  auto event = document ? ProcessJSON(*document) : std::unexpected(document.error());
  if (!event) {
    logging::Log("Failed to load message: " + event.error().message);
    return {.done = Failed(Forwarded::kFailed, event.error()), .card = {}, .entry = {}};
  }
  Prepared prepared;
  double serverity = GetAlertServerity(*event);
  logging::Print({"serverity: ", numtext::FormatCompact(serverity)});
  const json::Cursor cursor{&*document, 0};
  if (forDigest && settings && !(serverity < settings->threshold)) {
    prepared.entry = MakeDigestEntry(*event, serverity, cursor);
  }

  // Cards are assembled before the threshold is known, so their diagnostic
  // lines appear for dropped findings too.
  ProcCard(std::move(*event), prepared.card, serverity);
  // Checked before the filter: a setting that fails its check fails
  // dropped findings too.
  if (!settings) {
    prepared.done = Failed(Forwarded::kBlocked, settings.error());
    return prepared;
  }
  if (serverity < settings->threshold) {
    prepared.done = {.fate = Forwarded::kDropped, .status = {}};
    return prepared;
  }
  if (settings->cardDetails) AppendCardDetails(cursor, prepared.card);
  // After every other element, so that below the level the card is as without.
  if (auto mention = MentionElement(settings->mention, serverity)) {
    prepared.card.Card.Elements.push_back(std::move(*mention));
  }
  return prepared;
}

// The key and signing secret: from the environment, or fetched only for a
// card that goes out, and kept a while by the process; the fetch, its
// retries included, takes a share of the time, and leaves the rest to the
// cards.
platform::Result<WebhookSecrets> Keys(const Configuration& config, std::int64_t deadlineMs) {
  if (config.secretsId.empty()) {
    return WebhookSecrets{.Key = config.webhookKey, .Secret = config.signingSecret};
  }
  return FetchWebhookSecrets(config.secretsId, budget::Share(pacing::FromEpochMs(deadlineMs)));
}

// One card's post: what became of it, and whether the bot refused the key.
struct PostedCard {
  Forwarded forwarded;
  bool keyRefused = false;
};

PostedCard Post(const CardMessage& card, const DeliverySettings& settings,
                const WebhookSecrets& keys, std::string_view secretsId, std::int64_t deadlineMs,
                Posting posting) {
  // A wait for the bot's limits is begun only if a typical exchange still
  // fits after it.
  const pacing::Limits limits{.windows = settings.windows,
                              .deadline = pacing::FromEpochMs(deadlineMs),
                              .room = budget::kTypicalExchange};
  Delivered delivered = Deliver(
      {.url = WebhookURL(settings.host, keys.Key), .key = keys.Key, .signingSecret = keys.Secret},
      card, limits, posting);
  // A key or signing secret that the bot refuses may have been rotated in
  // the secret since it was fetched: the next card reads it again.
  if (delivered.keyRefused && !secretsId.empty()) ForgetWebhookSecrets(secretsId);
  const bool keyRefused = delivered.keyRefused;
  return {.forwarded = Posted(std::move(delivered)), .keyRefused = keyRefused};
}

// The cards of a batch, posted one after another until a cause beside the
// findings stops them: each card's findings share what became of it.
class BatchPosts {
 public:
  BatchPosts(const DeliverySettings& settings, const WebhookSecrets& keys,
             std::string_view secretsId, std::int64_t deadlineMs)
      : settings_(settings), keys_(keys), secretsId_(secretsId), deadlineMs_(deadlineMs) {}

  Forwarded PostNext(const CardMessage& card) {
    if (stopped_) return *stopped_;
    const bool room = budget::Fits(pacing::FromEpochMs(deadlineMs_), budget::kTypicalExchange);
    // The first card is always begun, so that a batch gets on at any
    // timeout; like every card of a batch, it is cut at the deadline.
    if (posts_ > 0 && !room) {
      stopped_ =
          Untried({"DeadlineNear", "the invocation's deadline leaves no time for another card"});
      return *stopped_;
    }
    PostedCard posted =
        Post(card, settings_, keys_, secretsId_, deadlineMs_, Posting::kWithinDeadline);
    ++posts_;
    // Also when the bot refused the key the batch fetched: the cards after
    // it wait for the key to be read again.
    if (posted.forwarded.fate == Forwarded::kBlocked || posted.keyRefused) {
      const platform::Error& cause = posted.forwarded.status.error();
      stopped_ = Untried({cause.kind, "not posted after an earlier card: " + cause.message});
    }
    return posted.forwarded;
  }

 private:
  static Forwarded Untried(const platform::Error& why) { return Failed(Forwarded::kUntried, why); }

  const DeliverySettings& settings_;
  const WebhookSecrets& keys_;
  std::string_view secretsId_;
  std::int64_t deadlineMs_;
  int posts_ = 0;
  std::optional<Forwarded> stopped_;
};

}  // namespace

Forwarded ForwardFinding(const lambda::SNSEvent& snsEvent, const Configuration& config,
                         std::int64_t deadlineMs) {
  const auto settings = CheckDelivery(config);
  Prepared prepared = Prepare(lambda::At(snsEvent.Records, 0), settings, false);
  if (prepared.done) return std::move(*prepared.done);
  auto keys = Keys(config, deadlineMs);
  if (!keys) return Failed(Forwarded::kBlocked, keys.error());
  return Post(prepared.card, *settings, *keys, config.secretsId, deadlineMs,
              Posting::kWhateverTimeIsLeft)
      .forwarded;
}

platform::Result<std::vector<Forwarded>> ForwardFindings(
    const std::vector<const lambda::SNSEventRecord*>& records, const Configuration& config,
    std::int64_t deadlineMs) {
  const auto settings = CheckDelivery(config);
  const bool digests = settings && settings->stormDigest > 0;
  std::vector<Forwarded> fates(records.size());
  std::vector<Prepared> prepared;
  std::vector<std::size_t> toPost;
  prepared.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    prepared.push_back(Prepare(*records[i], settings, digests));
    const std::optional<Forwarded>& done = prepared.back().done;
    if (!done) {
      toPost.push_back(i);
    } else if (done->fate == Forwarded::kBlocked) {
      return std::unexpected(done->status.error());
    } else {
      fates[i] = *done;
    }
  }
  if (toPost.empty()) return fates;
  auto keys = Keys(config, deadlineMs);
  if (!keys) return std::unexpected(keys.error());

  BatchPosts posts(*settings, *keys, config.secretsId, deadlineMs);
  if (!digests || toPost.size() < static_cast<std::size_t>(settings->stormDigest)) {
    for (const std::size_t i : toPost) fates[i] = posts.PostNext(prepared[i].card);
    return fates;
  }
  std::vector<DigestEntry> entries;
  entries.reserve(toPost.size());
  for (const std::size_t i : toPost) entries.push_back(std::move(*prepared[i].entry));
  for (const DigestCard& digest : DigestCards(entries, settings->mention)) {
    const Forwarded posted = posts.PostNext(digest.card);
    for (const std::size_t entry : digest.entries) fates[toPost[entry]] = posted;
    if (posted.fate == Forwarded::kDelivered) {
      logging::Log("The digest card of " + std::to_string(digest.entries.size()) +
                   " findings has been delivered");
    }
  }
  return fates;
}

platform::Result<std::vector<std::string>> ForwardQueued(
    const std::vector<lambda::QueuedNotification>& batch, const Configuration& config,
    std::int64_t deadlineMs) {
  std::vector<const lambda::SNSEventRecord*> records;
  for (const lambda::QueuedNotification& message : batch) {
    if (message.record) {
      records.push_back(&*message.record);
    } else {
      // A body that holds no notification holds no finding either.
      logging::Log("Failed to load message: " + message.record.error().message);
    }
  }
  auto fates = ForwardFindings(records, config, deadlineMs);
  if (!fates) return std::unexpected(fates.error());
  int delivered = 0;
  int dropped = 0;
  std::vector<std::pair<std::string, platform::Error>> left;  // message ID, why
  auto fate = fates->cbegin();
  for (const lambda::QueuedNotification& message : batch) {
    if (!message.record) {
      left.emplace_back(message.messageId, message.record.error());
      continue;
    }
    const Forwarded& forwarded = *fate++;
    delivered += forwarded.fate == Forwarded::kDelivered;
    dropped += forwarded.fate == Forwarded::kDropped;
    if (!forwarded.status) left.emplace_back(message.messageId, forwarded.status.error());
  }
  logging::Log("The batch of " + std::to_string(batch.size()) + " messages: " +
               std::to_string(delivered) + " findings delivered, " + std::to_string(dropped) +
               " dropped, " + std::to_string(left.size()) + " not delivered");
  std::vector<std::string> failed;
  for (auto& [messageId, why] : left) {
    logging::Log("The finding of SQS message " + numtext::Quote(messageId) +
                 " was not delivered and is left to the queue (" + why.kind + ": " + why.message +
                 ")");
    failed.push_back(std::move(messageId));
  }
  return failed;
}
