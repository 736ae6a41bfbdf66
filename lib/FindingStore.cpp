#include "lib/FindingStore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "platform/numtext/number_text.h"

namespace ddb = aws::dynamodb;

namespace {

// The item's attributes, but for its key `finding`.
constexpr std::string_view kMessageId = "messageId";
constexpr std::string_view kUpdatedAt = "shownUpdatedAt";
constexpr std::string_view kCount = "shownCount";
constexpr std::string_view kSeverity = "shownSeverity";
constexpr std::string_view kMentioned = "mentioned";
constexpr std::string_view kSentAt = "sentAt";
constexpr std::string_view kClaimedAt = "claimedAt";
constexpr std::string_view kDigest = "inDigest";
constexpr std::string_view kExpiresAt = "expiresAt";
constexpr std::string_view kCard = "card";
constexpr std::string_view kArchivedBy = "archivedBy";
constexpr std::string_view kArchivedAt = "archivedAt";
constexpr std::string_view kFeedback = "feedback";
constexpr std::string_view kFeedbackBy = "feedbackBy";
constexpr std::string_view kFeedbackAt = "feedbackAt";

ddb::Item KeyOf(const FindingRecord& record) {
  return {{"finding", ddb::String(record.key)}};
}

std::int64_t ExpiresAt(std::int64_t nowSeconds) {
  return nowSeconds + kCardUpdatableFor.count();
}

// A write on the finding's item: its condition and update, and the values
// they use (the service refuses values that no expression uses).
struct ItemWrite {
  std::string condition;
  std::string update;
  ddb::Item values;

  void Require(const std::string& clause) {
    condition += condition.empty() ? clause : " AND " + clause;
  }
  // `name` = `value`, the value known by `placeholder` (":x").
  void Set(std::string_view name, std::string placeholder, ddb::Attribute value) {
    update += (update.empty() ? "SET " : ", ") + std::string(name) + " = " + placeholder;
    values.insert_or_assign(std::move(placeholder), std::move(value));
  }
  // The item as `read`: the same card, or none, and the same claim, or none.
  void RequireUnchanged(const StoredFinding& read) {
    if (read.messageId.empty()) {
      Require("attribute_not_exists(" + std::string(kMessageId) + ")");
    } else {
      Require(std::string(kMessageId) + " = :readMessage");
      values.insert_or_assign(":readMessage", ddb::String(read.messageId));
    }
    if (read.claimedAtMs == 0) {
      Require("attribute_not_exists(" + std::string(kClaimedAt) + ")");
    } else {
      Require(std::string(kClaimedAt) + " = :readClaim");
      values.insert_or_assign(":readClaim", ddb::Integer(read.claimedAtMs));
    }
  }
  void SetShown(const ShownFinding& shown) {
    Set(kUpdatedAt, ":updatedAt", ddb::Integer(shown.updatedAtMs));
    Set(kCount, ":count", ddb::Number(shown.count));
    Set(kSeverity, ":severity", ddb::Number(shown.severity));
    if (!shown.card.empty()) Set(kCard, ":card", ddb::String(shown.card));
  }

  platform::Status Apply(const FindingRecord& record, std::string_view tail = {}) const {
    return ddb::UpdateItem({.table = record.table,
                            .condition = condition,
                            .values = values,
                            .deadline = record.deadline},
                           KeyOf(record), update + std::string(tail));
  }
};

platform::Error Malformed(const FindingRecord& record, std::string_view why) {
  return {std::string(kMalformedItem),
          "the item of finding " + record.key + " " + std::string(why)};
}

// The number attribute `name` of `item`, when it has one that reads as a
// number; `present` says whether it has the attribute at all.
template <typename Number>
std::optional<Number> NumberIn(const ddb::Item& item, std::string_view name, bool& present) {
  const auto found = item.find(name);
  present = found != item.end();
  if (!present || found->second.type != ddb::Attribute::Type::Number) return std::nullopt;
  const std::string& text = found->second.text;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the number attribute `name` into `out`, leaving it where the item
// has none; false when the item has one that is no such number.
template <typename Number>
bool ReadNumber(const ddb::Item& item, std::string_view name, Number& out) {
  bool present = false;
  const auto value = NumberIn<Number>(item, name, present);
  if (value) out = *value;
  return !present || value.has_value();
}

// The string attribute `name` of `item` into `out`, where it has one;
// false when it has one of another type.
bool ReadText(const ddb::Item& item, std::string_view name, std::string& out) {
  const auto found = item.find(name);
  if (found == item.end()) return true;
  if (found->second.type != ddb::Attribute::Type::String) return false;
  out = found->second.text;
  return true;
}

platform::Result<StoredFinding> FromItem(const FindingRecord& record, const ddb::Item& item) {
  StoredFinding stored;
  FindingState& state = stored.state;
  if (!ReadText(item, kCard, stored.shown.card) || !ReadText(item, kArchivedBy, state.archivedBy) ||
      !ReadText(item, kFeedback, state.feedback) ||
      !ReadText(item, kFeedbackBy, state.feedbackBy) ||
      !ReadNumber(item, kArchivedAt, state.archivedAt) ||
      !ReadNumber(item, kFeedbackAt, state.feedbackAt)) {
    return std::unexpected(Malformed(record, "has a card or state of another type"));
  }
  if (const auto message = item.find(kMessageId); message != item.end()) {
    if (message->second.type != ddb::Attribute::Type::String || message->second.text.empty()) {
      return std::unexpected(Malformed(record, "has a message ID that is no message's"));
    }
    stored.messageId = message->second.text;
  }
  std::int64_t mentioned = 0;
  std::int64_t digest = 0;
  const bool numbers =
      ReadNumber(item, kUpdatedAt, stored.shown.updatedAtMs) &&
      ReadNumber(item, kCount, stored.shown.count) &&
      ReadNumber(item, kSeverity, stored.shown.severity) &&
      ReadNumber(item, kMentioned, mentioned) && ReadNumber(item, kSentAt, stored.sentAt) &&
      ReadNumber(item, kClaimedAt, stored.claimedAtMs) && ReadNumber(item, kDigest, digest);
  if (!numbers) return std::unexpected(Malformed(record, "has an attribute that is no number"));
  stored.shown.mentioned = mentioned != 0;
  stored.digest = digest != 0;
  const bool shown = item.contains(kUpdatedAt) && item.contains(kSentAt);
  if (!stored.messageId.empty() && !shown) {
    return std::unexpected(Malformed(record, "has a card but not what it shows"));
  }
  if (stored.messageId.empty() && stored.claimedAtMs == 0 && !stored.digest) {
    return std::unexpected(Malformed(record, "has neither a card, a claim nor a digest"));
  }
  return stored;
}

}  // namespace

void LogTableFailure(const platform::Error& error, std::string_view done) {
  logging::Log("The findings table failed (" + error.kind + ": " + numtext::Quote(error.message) +
               "): " + std::string(done));
}

std::string FindingKey(std::string_view accountId, std::string_view region,
                       std::string_view findingId) {
  if (findingId.empty()) return {};
  std::string key(accountId);
  key.append("/").append(region).append("/").append(findingId);
  return key;
}

platform::Result<std::optional<StoredFinding>> ReadFinding(const FindingRecord& record) {
  auto item = ddb::GetItem(record.table, KeyOf(record), record.deadline);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::optional<StoredFinding>();
  auto stored = FromItem(record, **item);
  if (!stored) return std::unexpected(stored.error());
  return std::optional<StoredFinding>(std::move(*stored));
}

platform::Status Claim(const FindingRecord& record, std::int64_t nowMs) {
  ddb::Item item = KeyOf(record);
  item.emplace(kClaimedAt, ddb::Integer(nowMs));
  item.emplace(kExpiresAt, ddb::Integer(ExpiresAt(nowMs / 1000)));
  return ddb::PutItem({.table = record.table,
                       .condition = "attribute_not_exists(#f)",
                       .names = {{"#f", "finding"}},
                       .deadline = record.deadline},
                      item);
}

platform::Status TakeOver(const FindingRecord& record, const StoredFinding& read,
                          std::int64_t nowMs) {
  ItemWrite write;
  write.RequireUnchanged(read);
  write.Set(kClaimedAt, ":claim", ddb::Integer(nowMs));
  return write.Apply(record);
}

platform::Status RecordSent(const FindingRecord& record, const StoredFinding& expected,
                            std::string_view messageId, const ShownFinding& shown,
                            std::int64_t nowMs) {
  const std::int64_t now = nowMs / 1000;
  ItemWrite write;
  write.RequireUnchanged(expected);
  write.Set(kMessageId, ":message", ddb::String(std::string(messageId)));
  write.SetShown(shown);
  write.Set(kMentioned, ":mentioned", ddb::Integer(shown.mentioned ? 1 : 0));
  write.Set(kSentAt, ":sentAt", ddb::Integer(now));
  write.Set(kExpiresAt, ":expiresAt", ddb::Integer(ExpiresAt(now)));
  return write.Apply(record, " REMOVE " + std::string(kClaimedAt) + ", " + std::string(kDigest));
}

platform::Status RecordUpdate(const FindingRecord& record, const StoredFinding& read,
                              const ShownFinding& shown, std::int64_t nowMs) {
  ItemWrite write;
  write.RequireUnchanged(read);
  write.SetShown(shown);
  write.Require(std::string(kUpdatedAt) + " < :updatedAt");
  write.Set(kExpiresAt, ":expiresAt", ddb::Integer(ExpiresAt(nowMs / 1000)));
  return write.Apply(record);
}

platform::Result<StoredFinding> RecordUpdateWithin(const FindingRecord& record,
                                                   const ShownFinding& shown,
                                                   const UpdateBounds& bounds, std::int64_t nowMs) {
  ItemWrite write;
  for (const std::string_view name : {kMessageId, kSentAt}) {
    write.Require("attribute_exists(" + std::string(name) + ")");
  }
  for (const std::string_view name : {kDigest, kClaimedAt}) {
    write.Require("attribute_not_exists(" + std::string(name) + ")");
  }
  write.SetShown(shown);
  write.Require(std::string(kUpdatedAt) + " < :updatedAt");
  write.Require(std::string(kSentAt) + " > :sentAfter");
  write.values.insert_or_assign(":sentAfter", ddb::Integer(bounds.sentAfter));
  if (bounds.severityFrom) {
    write.Require(std::string(kSeverity) + " >= :severityFrom");
    write.values.insert_or_assign(":severityFrom", ddb::Number(*bounds.severityFrom));
  }
  if (bounds.mentioned) {
    write.Require(std::string(kMentioned) + " = :mentionedBefore");
    write.values.insert_or_assign(":mentionedBefore", ddb::Integer(1));
  }
  write.Set(kExpiresAt, ":expiresAt", ddb::Integer(ExpiresAt(nowMs / 1000)));
  auto old = ddb::UpdateItemGivingOld({.table = record.table,
                                       .condition = write.condition,
                                       .values = write.values,
                                       .deadline = record.deadline},
                                      KeyOf(record), write.update);
  if (!old) return std::unexpected(old.error());
  if (!*old) return std::unexpected(Malformed(record, "was not there before its update"));
  return FromItem(record, **old);
}

platform::Status UndoUpdate(const FindingRecord& record, const StoredFinding& read,
                            const ShownFinding& shown) {
  ItemWrite write;
  write.Require(std::string(kMessageId) + " = :readMessage");
  write.values.insert_or_assign(":readMessage", ddb::String(read.messageId));
  write.Require(std::string(kUpdatedAt) + " = :made");
  write.values.insert_or_assign(":made", ddb::Integer(shown.updatedAtMs));
  write.SetShown(read.shown);
  return write.Apply(record);
}

platform::Status RecordDigest(const FindingRecord& record, std::int64_t nowMs) {
  ItemWrite write;
  write.Set(kDigest, ":digest", ddb::Integer(1));
  write.Set(kExpiresAt, ":expiresAt", ddb::Integer(ExpiresAt(nowMs / 1000)));
  return write.Apply(record);
}

platform::Status RecordState(const FindingRecord& record, std::string_view messageId,
                             const FindingState& state) {
  ItemWrite write;
  write.Require(std::string(kMessageId) + " = :readMessage");
  write.values.insert_or_assign(":readMessage", ddb::String(std::string(messageId)));
  std::string removed;
  const auto setOrRemove = [&](std::string_view name, std::string placeholder,
                               const std::string& text) {
    if (!text.empty()) {
      write.Set(name, std::move(placeholder), ddb::String(text));
    } else {
      removed += (removed.empty() ? " REMOVE " : ", ") + std::string(name);
    }
  };
  setOrRemove(kArchivedBy, ":archivedBy", state.archivedBy);
  setOrRemove(kFeedback, ":feedback", state.feedback);
  setOrRemove(kFeedbackBy, ":feedbackBy", state.feedbackBy);
  write.Set(kArchivedAt, ":archivedAt", ddb::Integer(state.archivedAt));
  write.Set(kFeedbackAt, ":feedbackAt", ddb::Integer(state.feedbackAt));
  return write.Apply(record, removed);
}

bool IsNonceText(std::string_view nonce) {
  return !nonce.empty() && nonce.size() <= kMaxNonceBytes &&
         std::ranges::all_of(nonce, [](char c) { return c >= ' ' && c <= '~'; });
}

platform::Status TakeNonce(std::string_view table, std::string_view nonce, std::int64_t expiresAt,
                           std::int64_t nowSeconds, ddb::Deadline deadline) {
  if (!IsNonceText(nonce)) {
    return std::unexpected(platform::Error{"ConfigError", "the nonce is no text a key may hold"});
  }
  const ddb::Item item{{"finding", ddb::String("nonce/" + std::string(nonce))},
                       {std::string(kExpiresAt), ddb::Integer(expiresAt)}};
  return ddb::PutItem({.table = table,
                       .condition = "attribute_not_exists(#f) OR #e < :now",
                       .names = {{"#f", "finding"}, {"#e", std::string(kExpiresAt)}},
                       .values = {{":now", ddb::Integer(nowSeconds)}},
                       .deadline = deadline},
                      item);
}
