// The findings table (FINDINGS_TABLE): one item per finding whose card an
// app bot sent, so that its later publications update that card in place
// rather than post another. Every write is conditional on the item as it
// was read, so that two processes never both act on one state of it.
//
// An item, keyed by `finding` ("<account>/<region>/<finding ID>"), holds
// the card's message ID, what the card shows of the finding (and, where
// the card offers actions, its JSON), when it was sent, a claim of the
// finding's first post, whether a storm's digest showed it, what was done
// to it from its card (FindingState), and `expiresAt`, the table's TTL: 14 days after the last card
// or update, when the card can no longer be updated anyway. The table also
// holds the nonces of signed callbacks (TakeNonce), each for 5 minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/dynamodb.h"
#include "platform/error/error.h"

// How long the open platform lets a message be updated after it was sent,
// and so how long an item is kept after its card's last change.
inline constexpr std::chrono::seconds kCardUpdatableFor = std::chrono::days(14);

// The failure kind of an item that is not one this function wrote.
inline constexpr std::string_view kMalformedItem = "MalformedItem";

// What a card shows of its finding, and what a publication of it would show.
struct ShownFinding {
  std::int64_t updatedAtMs = 0;  // the finding's updatedAt; 0: it has none
  double count = 0;              // the finding's service.count
  double severity = 0;
  bool mentioned = false;  // the card mentions whom MENTION names
  // The card object's JSON as last sent or updated, where its actions are
  // offered (CardActions.h): what an action's answer shows again, with
  // the finding's state. Empty: not kept.
  std::string card{};
};

// What was done to the finding from its card: archived (by whom, when),
// and the feedback given. Open IDs ("ou_…") and Unix seconds.
struct FindingState {
  std::string archivedBy{};  // empty: not archived from the card
  std::int64_t archivedAt = 0;
  std::string feedback{};  // "USEFUL", "NOT_USEFUL", or empty: none
  std::string feedbackBy{};
  std::int64_t feedbackAt = 0;
};

// A finding's item.
struct StoredFinding {
  std::string messageId{};       // its card's message; empty: none yet
  ShownFinding shown{};          // what that card shows
  std::int64_t sentAt = 0;       // the card's Unix seconds
  std::int64_t claimedAtMs = 0;  // a claim of its first post, since the epoch; 0: none
  bool digest = false;           // a storm's digest showed it since its last card
  FindingState state{};          // kept across its cards and updates
};

// The table and the finding's key, and when each request must be done.
struct FindingRecord {
  std::string_view table;
  std::string key;  // see FindingKey
  aws::dynamodb::Deadline deadline;
};

// The one log line of a findings table that could not be used, and what is
// done instead: "The findings table failed (<kind>: "<message>"): <done>".
void LogTableFailure(const platform::Error& error, std::string_view done);

// The finding's key: its account, region and ID. Empty when the finding
// has no ID, which no item can then stand for.
std::string FindingKey(std::string_view accountId, std::string_view region,
                       std::string_view findingId);

// The finding's item, read consistently, or none. Failure kinds as
// aws::dynamodb::GetItem's, and kMalformedItem.
platform::Result<std::optional<StoredFinding>> ReadFinding(const FindingRecord& record);

// The claim of the finding's first post at `nowMs`: an item made only where
// none is (else kConditionFailed).
platform::Status Claim(const FindingRecord& record, std::int64_t nowMs);

// The claim at `nowMs` of a finding whose item, as `read`, holds no card:
// an older claim left by a process that never recorded its card, or a
// digest's record. kConditionFailed when the item changed since it was read.
platform::Status TakeOver(const FindingRecord& record, const StoredFinding& read,
                          std::int64_t nowMs);

// The card `messageId` sent at `nowMs`, showing `shown`, recorded in the
// item that stood as `expected` (a claim, or the card it replaces).
platform::Status RecordSent(const FindingRecord& record, const StoredFinding& expected,
                            std::string_view messageId, const ShownFinding& shown,
                            std::int64_t nowMs);

// What the card of `read` shows after its update to `shown` at `nowMs`,
// recorded before the update is made, only when `shown` is newer than what
// the item shows (else kConditionFailed): a publication older than the one
// shown never overwrites the card.
platform::Status RecordUpdate(const FindingRecord& record, const StoredFinding& read,
                              const ShownFinding& shown, std::int64_t nowMs);

// What an update in place may not change of a card, as DecideCard judges
// it (CardUpdate.h gives them for a publication): the item's write
// requires them of the card it holds.
struct UpdateBounds {
  std::int64_t sentAfter = 0;          // the card sent after this (Unix seconds)
  std::optional<double> severityFrom;  // the card's severity at least this; none: any
  bool mentioned = false;              // the card must have mentioned
};

// RecordUpdate without a read first, of an item that holds a card within
// `bounds`, not shown in a digest since: gives the item as it stood before
// (its card), or kConditionFailed where there is no such item or card.
platform::Result<StoredFinding> RecordUpdateWithin(const FindingRecord& record,
                                                   const ShownFinding& shown,
                                                   const UpdateBounds& bounds, std::int64_t nowMs);

// RecordUpdate undone after the update was not made, while the item still
// shows `shown` on the card of `read`.
platform::Status UndoUpdate(const FindingRecord& record, const StoredFinding& read,
                            const ShownFinding& shown);

// The finding's state after an action on the card `messageId`, recorded
// only while the item still holds that card (else kConditionFailed).
platform::Status RecordState(const FindingRecord& record, std::string_view messageId,
                             const FindingState& state);

// That a storm's digest showed the finding at `nowMs`: its next publication
// gets a card of its own.
platform::Status RecordDigest(const FindingRecord& record, std::int64_t nowMs);

// The longest nonce of a signed callback that is taken.
inline constexpr std::size_t kMaxNonceBytes = 256;

// Whether `nonce` may stand in a nonce's key: 1 to kMaxNonceBytes
// printable ASCII characters (spaces among them).
bool IsNonceText(std::string_view nonce);

// A signed callback's nonce, taken once for every process of the function:
// its item, keyed "nonce/<nonce>" (no finding's key begins so), made where
// none is, or where the one there has expired, and itself expiring at
// `expiresAt` (Unix seconds). TTL deletes an expired item within days,
// not at once, and a nonce whose time is past may be taken again.
// kConditionFailed: the nonce is taken; other failure kinds as
// aws::dynamodb::PutItem's, and "ConfigError" for a nonce that is not
// IsNonceText.
platform::Status TakeNonce(std::string_view table, std::string_view nonce, std::int64_t expiresAt,
                           std::int64_t nowSeconds, aws::dynamodb::Deadline deadline);
