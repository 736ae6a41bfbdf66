#include "lib/Forwarding.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/CardActions.h"
#include "lib/CardDetails.h"
#include "lib/CardUpdate.h"
#include "lib/Delivery.h"
#include "lib/Digest.h"
#include "lib/FindingDetails.h"
#include "lib/FindingStore.h"
#include "lib/JsonHandle.h"
#include "lib/Mention.h"
#include "lib/WebhookSecrets.h"
#include "platform/budget/budget.h"
#include "platform/lambda/fault.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/timetext/timetext.h"
#include "resources/CardJson.h"

namespace {

// What a publication of a finding shows, for its item in the findings
// table and its card's update.
struct Publication {
  std::string key;  // FindingKey; empty: no item can stand for it
  ShownFinding shown;
  Sightings sightings;
  ActionTarget target{};  // what its card's actions are on
};

// A finding taken as far as its post: decoded, its card assembled and held
// to the threshold.
struct Prepared {
  std::optional<CardOutcome> done;  // what became of it before any post
  CardMessage card;
  std::optional<DigestEntry> entry;  // when it may go into a digest
  Publication publication{};
};

Publication PublicationOf(const Event& event, json::Cursor cursor, double serverity,
                          const Mention& mention) {
  const double count = SightingCount(cursor);
  return {
      .key = FindingKey(event.Detail.AccountID, event.Detail.Region, event.Detail.ID),
      .shown = {.updatedAtMs = timetext::ParseUtcMs(event.Detail.UpdatedAt).value_or(0),
                .count = count,
                .severity = serverity,
                .mentioned = Mentions(mention, serverity)},
      .sightings = {.count = count, .firstSeen = FirstSeen(cursor), .lastSeen = LastSeen(cursor)},
      .target = {.account = event.Detail.AccountID,
                 .region = event.Detail.Region,
                 .detector = event.Detail.Service.DetectorID,
                 .finding = event.Detail.ID}};
}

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
  if (settings && !(serverity < settings->threshold)) {
    prepared.publication = PublicationOf(*event, cursor, serverity, settings->mention);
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
  std::string_view findingsTable;  // of the app bot's cards; empty: none
};

// The app bot of the context, handed to `use`.
template <typename Use>
CardOutcome WithAppBot(const PostContext& context, Use use) {
  const WebhookSecrets& keys = context.keys;
  const std::string_view host = context.settings.host;
  const AppRequester request = https::PostSigned;
  return use(AppBot{
      .app = {.host = host, .appId = keys.appId, .appSecret = keys.appSecret, .request = request},
      .token = KeptToken(host, keys.appId),
      .chatId = context.chatId});
}

// The card delivered to the app bot's chat or to the webhook.
CardOutcome DeliverTo(const PostContext& context, const CardMessage& card,
                      const pacing::Limits& limits, Posting posting) {
  const WebhookSecrets& keys = context.keys;
  if (!context.chatId.empty()) {
    return WithAppBot(context,
                      [&](const AppBot& bot) { return Deliver(bot, card, limits, posting); });
  }
  return Deliver({.url = WebhookURL(context.settings.host, keys.webhookKey),
                  .webhookKey = keys.webhookKey,
                  .signingSecret = keys.signingSecret,
                  .post = context.post},
                 card, limits, posting);
}

// A wait for the bot's limits is begun only if a typical exchange still
// fits after it.
pacing::Limits LimitsOf(const PostContext& context) {
  return {.windows = context.settings.windows,
          .deadline = pacing::FromEpochMs(context.deadlineMs),
          .room = budget::kTypicalExchange};
}

// A key, signing secret or app secret that the bot refuses may have been
// rotated in the secret since it was fetched: the next card reads it
// again.
CardOutcome ForgettingRefusedKeys(const PostContext& context, CardOutcome outcome) {
  if (outcome.cause == CardOutcome::kKeyRefused && !context.secretsId.empty()) {
    ForgetWebhookSecrets(context.secretsId);
  }
  return outcome;
}

CardOutcome Post(const CardMessage& card, const PostContext& context, Posting posting) {
  return ForgettingRefusedKeys(context, DeliverTo(context, card, LimitsOf(context), posting));
}

// The app bot's card of `messageId` updated to `card`.
CardOutcome UpdateTo(const PostContext& context, std::string_view messageId,
                     const CardMessage& card, Posting posting) {
  return ForgettingRefusedKeys(context, WithAppBot(context, [&](const AppBot& bot) {
                                 return Update(bot, messageId, card, LimitsOf(context), posting);
                               }));
}

// ---- A finding's card kept up to date through its item in the findings
// table: claimed before its first post, updated in place at its later
// publications, replaced by a new card where an update cannot do.

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A claim younger than this is another process's post under way: its
// message ID is awaited rather than the claim taken over.
constexpr std::chrono::milliseconds kClaimInFlight = budget::kTypicalExchange;
// How often an awaited claim's item is read again.
constexpr std::chrono::milliseconds kClaimPoll = budget::kTypicalServiceCall / 5;
// Reads of an item that keeps changing under the writes of others, before
// the finding is delivered without it.
constexpr int kMostReads = 4;

using ReadItem = platform::Result<std::optional<StoredFinding>>;

// One finding's publication, kept through its item.
struct Keeping {
  const PostContext& context;
  const Publication& publication;
  CardMessage card;  // as posted: updatable for everyone, with the actions' markers
  Posting posting;
  FindingRecord record;
  bool actions = false;  // the card offers actions (ACTORS)
};

FindingRecord RecordOf(const PostContext& context, const Prepared& prepared) {
  return {.table = context.findingsTable,
          .key = prepared.publication.key,
          // Half of the time left, so that the card keeps the rest.
          .deadline = budget::Share(pacing::FromEpochMs(context.deadlineMs))};
}

Keeping KeepingOf(const PostContext& context, const Prepared& prepared, Posting posting) {
  Keeping keeping{.context = context,
                  .publication = prepared.publication,
                  .card = prepared.card,
                  .posting = posting,
                  .record = RecordOf(context, prepared)};
  keeping.card.Card.Config.UpdateMulti = true;
  const DeliverySettings& settings = context.settings;
  keeping.actions = settings.actors.Any() && !prepared.publication.target.detector.empty();
  if (keeping.actions) {
    AddActionsMarkers(keeping.card, CardLanguages(settings.languages, settings.cardZone));
  }
  return keeping;
}

bool Kept(const PostContext& context, const Prepared& prepared) {
  return !context.findingsTable.empty() && !context.chatId.empty() &&
         !prepared.publication.key.empty();
}

CardOutcome PostUnrecorded(const Keeping& keeping, const platform::Error& error) {
  LogTableFailure(error, "the finding is delivered as a new card");
  return Post(keeping.card, keeping.context, keeping.posting);
}

// What a publication's card shows, with the kept card `base` where it
// offers actions.
ShownFinding ShownWith(const Keeping& keeping, const CardMessage& base) {
  ShownFinding shown = keeping.publication.shown;
  if (keeping.actions) shown.card = EncodeJson(base.Card);
  return shown;
}

// `base` as sent: its actions in place of their markers, for the finding's
// `state`. Where they cannot be made (no digest for the MAC), the card
// goes without them.
CardMessage AsSent(const Keeping& keeping, const CardMessage& base, const FindingState& state) {
  if (!keeping.actions) return base;
  const DeliverySettings& settings = keeping.context.settings;
  const std::vector<CardLanguage> languages = CardLanguages(settings.languages, settings.cardZone);
  auto card = WithActions(base, {.target = keeping.publication.target,
                                 .state = state,
                                 .appSecret = keeping.context.keys.appSecret,
                                 .languages = languages});
  if (card) return std::move(*card);
  logging::Log("The card's actions could not be made (" + card.error().message +
               "): the card goes without them");
  return WithoutActions(base);
}

// A new card, recorded in the item that stood as `expected`.
CardOutcome PostAndRecord(const Keeping& keeping, const StoredFinding& expected) {
  CardOutcome posted =
      Post(AsSent(keeping, keeping.card, expected.state), keeping.context, keeping.posting);
  if (posted.fate != CardOutcome::kDelivered || posted.messageId.empty()) return posted;
  auto recorded = RecordSent(keeping.record, expected, posted.messageId,
                             ShownWith(keeping, keeping.card), NowMs());
  if (!recorded) {
    LogTableFailure(recorded.error(),
                    "the card was delivered but not recorded; the finding's next publication gets "
                    "a new card");
  }
  return posted;
}

CardOutcome LeftAsItIs() {
  logging::Log(
      "The finding's card already shows a publication as new as this one: the card is left as it "
      "is, and the finding counts as delivered");
  return {};
}

// The kept card as its update at `now` shows it, but for its actions.
CardMessage UpdatedCard(const Keeping& keeping, std::int64_t now) {
  CardMessage updated = keeping.card;
  const DeliverySettings& settings = keeping.context.settings;
  AddUpdateLine(updated, keeping.publication.sightings, now / 1000,
                CardLanguages(settings.languages, settings.cardZone));
  return updated;
}

// The card of `read`, whose update its item records already, updated in
// place; a new card where the update is refused.
CardOutcome UpdateRecorded(const Keeping& keeping, const StoredFinding& read, std::int64_t now) {
  const CardMessage updated = AsSent(keeping, UpdatedCard(keeping, now), read.state);
  CardOutcome outcome = UpdateTo(keeping.context, read.messageId, updated, keeping.posting);
  if (outcome.fate == CardOutcome::kDelivered) return outcome;
  if (outcome.fate == CardOutcome::kFailed) {
    logging::Log("The finding's card could not be updated (" + outcome.refusal +
                 "): a new card takes its place");
    return PostAndRecord(keeping, read);
  }
  // Not updated for a cause beside the card: the item shows the card as it
  // was, for the finding's next attempt.
  auto undone = UndoUpdate(keeping.record, read, keeping.publication.shown);
  if (!undone) {
    LogTableFailure(undone.error(),
                    "the item shows an update that was not made; the finding's next publication "
                    "updates the card");
  }
  return outcome;
}

// The card of `read` updated in place, recorded first so that no older
// publication overwrites it.
CardOutcome UpdateInPlace(const Keeping& keeping, const StoredFinding& read) {
  const std::int64_t now = NowMs();
  auto recorded =
      RecordUpdate(keeping.record, read, ShownWith(keeping, UpdatedCard(keeping, now)), now);
  if (!recorded && recorded.error().kind == aws::dynamodb::kConditionFailed) return LeftAsItIs();
  if (!recorded) return PostUnrecorded(keeping, recorded.error());
  return UpdateRecorded(keeping, read, now);
}

// The publication of a finding whose item has a card.
CardOutcome PublishOnCard(const Keeping& keeping, const StoredFinding& read) {
  const CardDecision decision = DecideCard(read, keeping.publication.shown, NowMs() / 1000);
  switch (decision.action) {
    case CardAction::Nothing:
      return LeftAsItIs();
    case CardAction::Update:
      return UpdateInPlace(keeping, read);
    case CardAction::NewCard:
      logging::Log("A new card takes the place of the finding's card: " +
                   std::string(decision.why));
      return PostAndRecord(keeping, read);
  }
  return PostAndRecord(keeping, read);
}

// The item as it stands once another process's claim, younger than
// kClaimInFlight, has its message ID or has aged past it.
ReadItem AwaitClaimed(const Keeping& keeping, StoredFinding read) {
  const auto age = std::chrono::milliseconds(std::max<std::int64_t>(NowMs() - read.claimedAtMs, 0));
  const auto until = budget::Clock::now() + (kClaimInFlight - std::min(age, kClaimInFlight));
  const auto deadline = pacing::FromEpochMs(keeping.context.deadlineMs);
  while (budget::Clock::now() < until &&
         budget::Fits(deadline, budget::kTypicalExchange, kClaimPoll)) {
    std::this_thread::sleep_for(kClaimPoll);
    auto again = ReadFinding(keeping.record);
    if (!again || !*again || !(*again)->messageId.empty() ||
        (*again)->claimedAtMs != read.claimedAtMs) {
      return again;
    }
  }
  return std::optional<StoredFinding>(std::move(read));
}

// The publication of a kept finding whose item reads as `read`: a claim
// and a first card where there is no item, another process's claim
// awaited and then taken over, the card updated or replaced where there is
// one. The table failing, the finding is delivered as a new card.
CardOutcome Publish(const Keeping& keeping, ReadItem read) {
  for (int reads = 0; reads < kMostReads; ++reads) {
    if (!read) return PostUnrecorded(keeping, read.error());
    const std::int64_t now = NowMs();
    platform::Status claimed;
    if (!*read) {
      claimed = Claim(keeping.record, now);
      if (claimed) return PostAndRecord(keeping, {.claimedAtMs = now});
    } else if (!(*read)->messageId.empty()) {
      return PublishOnCard(keeping, **read);
    } else if ((*read)->claimedAtMs != 0 && now - (*read)->claimedAtMs < kClaimInFlight.count()) {
      auto awaited = AwaitClaimed(keeping, **read);
      if (awaited && *awaited && (*awaited)->claimedAtMs == (*read)->claimedAtMs &&
          (*awaited)->messageId.empty()) {
        // The claim aged past its post's time, or no time is left to await it.
        claimed = TakeOver(keeping.record, **awaited, now);
        if (claimed) return PostAndRecord(keeping, {.claimedAtMs = now});
      } else {
        read = std::move(awaited);
        continue;
      }
    } else {
      claimed = TakeOver(keeping.record, **read, now);
      if (claimed) return PostAndRecord(keeping, {.claimedAtMs = now});
    }
    if (claimed.error().kind != aws::dynamodb::kConditionFailed) {
      return PostUnrecorded(keeping, claimed.error());
    }
    read = ReadFinding(keeping.record);
  }
  return PostUnrecorded(keeping, {"ItemContended", "the item kept changing while it was read"});
}

// A finding's card: kept through the findings table where there is one,
// else posted.
CardOutcome PostFinding(const Prepared& prepared, const PostContext& context, Posting posting) {
  if (!Kept(context, prepared)) return Post(prepared.card, context, posting);
  const Keeping keeping = KeepingOf(context, prepared, posting);
  // Most publications repeat a finding whose card is updated: its update
  // is recorded at once where the item allows it, and read first only
  // where it does not.
  const std::int64_t now = NowMs();
  const ShownFinding shown = ShownWith(keeping, UpdatedCard(keeping, now));
  auto updated = RecordUpdateWithin(keeping.record, shown, BoundsOfUpdate(shown, now / 1000), now);
  if (updated) return UpdateRecorded(keeping, *updated, now);
  if (updated.error().kind != aws::dynamodb::kConditionFailed) {
    return PostUnrecorded(keeping, updated.error());
  }
  return Publish(keeping, ReadFinding(keeping.record));
}

// The cards of a batch, posted one after another until a cause beside the
// findings stops them: each card's findings share what became of it.
class BatchPosts {
 public:
  explicit BatchPosts(const PostContext& context) : context_(context) {}

  CardOutcome PostNext(const CardMessage& card) {
    return Next([&] { return Post(card, context_, Posting::WithinDeadline); });
  }

  CardOutcome PostNext(const Prepared& prepared) {
    return Next([&] { return PostFinding(prepared, context_, Posting::WithinDeadline); });
  }

  // A kept finding whose item was read as `read`.
  CardOutcome PublishNext(const Prepared& prepared, ReadItem read) {
    return Next([&] {
      return Publish(KeepingOf(context_, prepared, Posting::WithinDeadline), std::move(read));
    });
  }

 private:
  template <typename Send>
  CardOutcome Next(Send send) {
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
    CardOutcome posted = send();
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

  const PostContext& context_;
  int posts_ = 0;
  std::optional<CardOutcome> stopped_;
};

PostContext ContextOf(const DeliverySettings& settings, const WebhookSecrets& keys,
                      const Configuration& config, std::int64_t deadlineMs,
                      const WebhookPoster& post) {
  return {.settings = settings,
          .keys = keys,
          .secretsId = config.secretsId,
          .chatId = config.chatId,
          .deadlineMs = deadlineMs,
          .post = post,
          .findingsTable = AppMode(config) ? std::string_view(config.findingsTable) : ""};
}

// Of a storm's findings `toPost`, those whose card is live (their items
// read into `reads`) are published on it, their fates set; gives the others.
std::vector<std::size_t> PublishOnLiveCards(const std::vector<Prepared>& prepared,
                                            const std::vector<std::size_t>& toPost,
                                            const PostContext& context, BatchPosts& posts,
                                            std::vector<std::optional<ReadItem>>& reads,
                                            std::vector<CardOutcome>& fates) {
  std::vector<std::size_t> others;
  for (const std::size_t i : toPost) {
    if (!Kept(context, prepared[i])) {
      others.push_back(i);
      continue;
    }
    reads[i] = ReadFinding(RecordOf(context, prepared[i]));
    const ReadItem& read = *reads[i];
    const bool live = read && *read && !(*read)->messageId.empty() &&
                      DecideCard(**read, prepared[i].publication.shown, NowMs() / 1000).action !=
                          CardAction::NewCard;
    if (live) {
      fates[i] = posts.PublishNext(prepared[i], std::move(*reads[i]));
    } else {
      others.push_back(i);
    }
  }
  return others;
}

// That a digest showed the kept finding, in its item, so that its next
// publication gets a card of its own.
void RecordInDigest(const PostContext& context, const Prepared& prepared,
                    const std::optional<ReadItem>& read) {
  if (!read) return;
  const std::string_view done = "the finding was delivered in the digest";
  if (!*read) {
    LogTableFailure(read->error(), std::string(done) + " without its item");
    return;
  }
  auto recorded = RecordDigest(RecordOf(context, prepared), NowMs());
  if (!recorded) {
    LogTableFailure(recorded.error(), std::string(done) + ", which its item does not record");
  }
}

}  // namespace

CardOutcome ForwardFinding(const lambda::SNSEvent& snsEvent, const Configuration& config,
                           std::int64_t deadlineMs, const WebhookPoster& post) {
  const auto settings = CheckDelivery(config);
  Prepared prepared = Prepare(lambda::At(snsEvent.Records, 0), settings, false);
  if (prepared.done) return std::move(*prepared.done);
  auto keys = Keys(config, deadlineMs);
  if (!keys) return Failure(CardOutcome::kSettings, keys.error());
  return PostFinding(prepared, ContextOf(*settings, *keys, config, deadlineMs, post),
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

  const PostContext context = ContextOf(*settings, *keys, config, deadlineMs, post);
  BatchPosts posts(context);
  // A storm counts the findings that have no card to update.
  std::vector<std::optional<ReadItem>> reads(records.size());
  if (digests) toPost = PublishOnLiveCards(prepared, toPost, context, posts, reads, fates);
  if (!digests || toPost.size() < static_cast<std::size_t>(settings->stormDigest)) {
    for (const std::size_t i : toPost) {
      fates[i] = reads[i] ? posts.PublishNext(prepared[i], std::move(*reads[i]))
                          : posts.PostNext(prepared[i]);
    }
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
      for (const std::size_t entry : digest.entries) {
        RecordInDigest(context, prepared[toPost[entry]], reads[toPost[entry]]);
      }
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
