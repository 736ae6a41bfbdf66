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

// A finding taken as far as its post: decoded, its card assembled and held
// to the threshold.
struct Prepared {
  std::optional<CardOutcome> done;  // what became of it before any post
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
    return {.done = Failure(CardOutcome::kUndecodable, event.error()), .card = {}, .entry = {}};
  }
  Prepared prepared;
  double serverity = GetAlertServerity(*event);
  logging::Print({"serverity: ", numtext::FormatCompact(serverity)});
  const json::Cursor cursor{&*document, 0};
  // The card's languages, each its own card until every element is in.
  const std::vector<CardLanguage> languages =
      settings ? CardLanguages(settings->languages, settings->cardZone)
               : std::vector<CardLanguage>{CardLanguage{}};
  if (forDigest && settings && !(serverity < settings->threshold)) {
    prepared.entry = MakeDigestEntry(*event, serverity, cursor, languages);
  }

  // Cards are assembled before the threshold is known, so their diagnostic
  // lines appear for dropped findings too (once, of the first language).
  std::vector<CardMessage> cards(languages.size());
  for (std::size_t i = 0; i < languages.size(); ++i) {
    // The last language takes the event itself, as a card of one always has.
    Event copy = i + 1 < languages.size() ? *event : std::move(*event);
    ProcCard(std::move(copy), cards[i], serverity, languages[i], i == 0);
  }
  const auto done = [&](CardOutcome outcome) {
    prepared.card = MergeLanguages(std::move(cards), languages);
    prepared.done = std::move(outcome);
    return std::move(prepared);
  };
  // Checked before the filter: a setting that fails its check fails
  // dropped findings too.
  if (!settings) return done(Failure(CardOutcome::kSettings, settings.error()));
  if (serverity < settings->threshold) return done({.fate = CardOutcome::kDropped, .status = {}});
  const std::size_t detailsRoom = DetailsRoomPerLanguage(languages.size());
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (settings->cardDetails) AppendCardDetails(cursor, cards[i], languages[i], detailsRoom);
    // After every other element, so that below the level the card is as without.
    if (auto mention = MentionElement(settings->mention, serverity)) {
      cards[i].Card.Elements.push_back(std::move(*mention));
    }
  }
  prepared.card = MergeLanguages(std::move(cards), languages);
  return prepared;
}

// The key and signing secret, or the app's ID and secret: from the
// environment, or fetched only for a card that goes out, and kept a while
// by the process; the fetch, its retries included, takes a share of the
// time, and leaves the rest to the cards.
platform::Result<WebhookSecrets> Keys(const Configuration& config, std::int64_t deadlineMs) {
  if (config.secretsId.empty()) {
    return WebhookSecrets{.webhookKey = config.webhookKey,
                          .signingSecret = config.signingSecret,
                          .appId = config.appId,
                          .appSecret = config.appSecret};
  }
  return FetchWebhookSecrets(config.secretsId, budget::Share(pacing::FromEpochMs(deadlineMs)),
                             AppMode(config) ? BotKind::App : BotKind::Webhook);
}

// The app's tenant token, kept by the process for its next cards and
// invocations, as the secret's text is: a token of another app, or of the
// other host, is not used.
TenantToken& KeptToken(std::string_view host, std::string_view appId) {
  struct Kept {
    std::string host, appId;
    TenantToken token;
  };
  static Kept kept;
  if (kept.host != host || kept.appId != appId) kept = {std::string(host), std::string(appId), {}};
  return kept.token;
}

// What the posts of an invocation share: the settings, the key and signing
// secret (or the app's credentials), where they came from, the group an
// app bot sends to, the deadline and the poster.
struct PostContext {
  const DeliverySettings& settings;
  const WebhookSecrets& keys;
  std::string_view secretsId;
  std::string_view chatId;  // empty: the webhook
  std::int64_t deadlineMs;
  const WebhookPoster& post;
};

// The card delivered to the app bot's chat or to the webhook.
CardOutcome DeliverTo(const PostContext& context, const CardMessage& card,
                      const pacing::Limits& limits, Posting posting) {
  const WebhookSecrets& keys = context.keys;
  const std::string_view host = context.settings.host;
  if (!context.chatId.empty()) {
    const AppRequester request = https::PostSigned;
    return Deliver(AppBot{.app = {.host = host,
                                  .appId = keys.appId,
                                  .appSecret = keys.appSecret,
                                  .request = request},
                          .token = KeptToken(host, keys.appId),
                          .chatId = context.chatId},
                   card, limits, posting);
  }
  return Deliver({.url = WebhookURL(host, keys.webhookKey),
                  .webhookKey = keys.webhookKey,
                  .signingSecret = keys.signingSecret,
                  .post = context.post},
                 card, limits, posting);
}

CardOutcome Post(const CardMessage& card, const PostContext& context, Posting posting) {
  // A wait for the bot's limits is begun only if a typical exchange still
  // fits after it.
  const pacing::Limits limits{.windows = context.settings.windows,
                              .deadline = pacing::FromEpochMs(context.deadlineMs),
                              .room = budget::kTypicalExchange};
  CardOutcome outcome = DeliverTo(context, card, limits, posting);
  // A key, signing secret or app secret that the bot refuses may have been
  // rotated in the secret since it was fetched: the next card reads it
  // again.
  if (outcome.cause == CardOutcome::kKeyRefused && !context.secretsId.empty()) {
    ForgetWebhookSecrets(context.secretsId);
  }
  return outcome;
}

// The cards of a batch, posted one after another until a cause beside the
// findings stops them: each card's findings share what became of it.
class BatchPosts {
 public:
  explicit BatchPosts(const PostContext& context) : context_(context) {}

  CardOutcome PostNext(const CardMessage& card) {
    if (stopped_) return *stopped_;
    const bool room =
        budget::Fits(pacing::FromEpochMs(context_.deadlineMs), budget::kTypicalExchange);
    // The first card is always begun, so that a batch gets on at any
    // timeout; like every card of a batch, it is cut at the deadline.
    if (posts_ > 0 && !room) {
      stopped_ =
          Failure(CardOutcome::kDeadline,
                  {"DeadlineNear", "the invocation's deadline leaves no time for another card"});
      return *stopped_;
    }
    CardOutcome posted = Post(card, context_, Posting::WithinDeadline);
    ++posts_;
    // A bot that refused the key the batch fetched blocks the card too:
    // the cards after it wait for the key to be read again.
    if (posted.fate == CardOutcome::kBlocked) {
      const platform::Error& cause = posted.status.error();
      stopped_ = Failure(CardOutcome::kEarlierCard,
                         {cause.kind, "not posted after an earlier card: " + cause.message});
    }
    return posted;
  }

 private:
  const PostContext& context_;
  int posts_ = 0;
  std::optional<CardOutcome> stopped_;
};

}  // namespace

CardOutcome ForwardFinding(const lambda::SNSEvent& snsEvent, const Configuration& config,
                           std::int64_t deadlineMs, const WebhookPoster& post) {
  const auto settings = CheckDelivery(config);
  Prepared prepared = Prepare(lambda::At(snsEvent.Records, 0), settings, false);
  if (prepared.done) return std::move(*prepared.done);
  auto keys = Keys(config, deadlineMs);
  if (!keys) return Failure(CardOutcome::kSettings, keys.error());
  return Post(prepared.card, {*settings, *keys, config.secretsId, config.chatId, deadlineMs, post},
              Posting::WhateverTimeIsLeft);
}

platform::Result<std::vector<CardOutcome>> ForwardFindings(
    const std::vector<const lambda::SNSEventRecord*>& records, const Configuration& config,
    std::int64_t deadlineMs, const WebhookPoster& post) {
  const auto settings = CheckDelivery(config);
  const bool digests = settings && settings->stormDigest > 0;
  std::vector<CardOutcome> fates(records.size());
  std::vector<Prepared> prepared;
  std::vector<std::size_t> toPost;
  prepared.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    prepared.push_back(Prepare(*records[i], settings, digests));
    const std::optional<CardOutcome>& done = prepared.back().done;
    if (!done) {
      toPost.push_back(i);
    } else if (done->fate == CardOutcome::kBlocked) {
      return std::unexpected(done->status.error());
    } else {
      fates[i] = *done;
    }
  }
  if (toPost.empty()) return fates;
  auto keys = Keys(config, deadlineMs);
  if (!keys) return std::unexpected(keys.error());

  const PostContext context{*settings, *keys, config.secretsId, config.chatId, deadlineMs, post};
  BatchPosts posts(context);
  if (!digests || toPost.size() < static_cast<std::size_t>(settings->stormDigest)) {
    for (const std::size_t i : toPost) fates[i] = posts.PostNext(prepared[i].card);
    return fates;
  }
  std::vector<DigestEntry> entries;
  entries.reserve(toPost.size());
  for (const std::size_t i : toPost) entries.push_back(std::move(*prepared[i].entry));
  const std::vector<CardLanguage> languages =
      CardLanguages(settings->languages, settings->cardZone);
  for (const DigestCard& digest : DigestCards(entries, settings->mention, languages)) {
    const CardOutcome posted = posts.PostNext(digest.card);
    for (const std::size_t entry : digest.entries) fates[toPost[entry]] = posted;
    if (posted.fate == CardOutcome::kDelivered) {
      logging::Log("The digest card of " + std::to_string(digest.entries.size()) +
                   " findings has been delivered");
    }
  }
  return fates;
}

platform::Result<std::vector<std::string>> ForwardQueued(
    const std::vector<lambda::QueuedNotification>& batch, const Configuration& config,
    std::int64_t deadlineMs, const WebhookPoster& post) {
  std::vector<const lambda::SNSEventRecord*> records;
  for (const lambda::QueuedNotification& message : batch) {
    if (message.record) {
      records.push_back(&*message.record);
    } else {
      // A body that holds no notification holds no finding either.
      logging::Log("Failed to load message: " + message.record.error().message);
    }
  }
  auto fates = ForwardFindings(records, config, deadlineMs, post);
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
    const CardOutcome& outcome = *fate++;
    delivered += outcome.fate == CardOutcome::kDelivered;
    dropped += outcome.fate == CardOutcome::kDropped;
    if (!outcome.status) left.emplace_back(message.messageId, outcome.status.error());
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
