#include "lib/Replay.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/Forwarding.h"
#include "lib/KeptFinding.h"
#include "platform/aws/sqs.h"
#include "platform/budget/budget.h"
#include "platform/lambda/fault.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/pacing/pacing.h"

namespace {

// What one finding typically needs before the deadline: the webhook's
// exchange and the deletion of its message. (The secret is fetched once in
// minutes, within a share of the time of its own.)
constexpr auto kFindingRoom = budget::kTypicalExchange + budget::kTypicalServiceCall;

// SQS hides a message for at most 12 hours.
constexpr std::chrono::seconds kMaxVisibilityTimeout{43'200};

struct Run {
  const Configuration& config;
  const WebhookPoster& post;
  std::int64_t deadlineMs;
  pacing::Clock::time_point deadline;
  bool cardWentThrough = false;  // a card was delivered: the webhook takes them
  int delivered = 0;
  int dropped = 0;
  int failing = 0;
  int left = 0;
  std::string stopped;  // why the run stopped before the queue gave no more

  bool HasRoomFor(pacing::Clock::duration need) const { return budget::Fits(deadline, need); }

  // What a receive hides its messages for: the time the run has left, in
  // whole seconds rounded up, and never less than one finding typically
  // takes.
  std::chrono::seconds VisibilityTimeout() const {
    const auto left =
        std::max<pacing::Clock::duration>(deadline - pacing::Clock::now(), kFindingRoom);
    return std::min(std::chrono::ceil<std::chrono::seconds>(left), kMaxVisibilityTimeout);
  }
};

void Delete(Run& run, const aws::sqs::Message& message) {
  auto deleted =
      aws::sqs::DeleteMessage(run.config.undeliveredQueueUrl, message.ReceiptHandle, run.deadline);
  if (!deleted) run.stopped = "a message cannot be deleted: " + deleted.error().message;
}

// A message that keeps no finding: left for a person, or a replay
// request's record, deleted. False for a kept finding.
bool HandledAlone(Run& run, const aws::sqs::Message& message, const KeptFinding& kept) {
  if (kept.kind == KeptFinding::kUnknown) {
    logging::Log("The kept message " + numtext::Quote(message.MessageId) +
                 " is left in the queue: " + kept.why);
    ++run.left;
    return true;
  }
  if (kept.kind == KeptFinding::kReplayRequest) {
    logging::Log("The kept message " + numtext::Quote(message.MessageId) +
                 " is the record of a replay request; it is deleted");
    ++run.dropped;
    Delete(run, message);
    return true;
  }
  return false;
}

// A message received and not tried may be received again at once.
void GiveBack(Run& run, const aws::sqs::Message& message) {
  ++run.left;
  (void)aws::sqs::ChangeMessageVisibility(run.config.undeliveredQueueUrl, message.ReceiptHandle,
                                          std::chrono::seconds(0), run.deadline);
}

void Settle(Run& run, const aws::sqs::Message& message, const CardOutcome& outcome) {
  switch (outcome.fate) {
    case CardOutcome::kDelivered:
      ++run.delivered;
      run.cardWentThrough = true;
      Delete(run, message);
      return;
    case CardOutcome::kDropped:
      ++run.dropped;
      Delete(run, message);
      return;
    case CardOutcome::kFailed:
      ++run.failing;
      return;
    case CardOutcome::kBlocked:
      ++run.failing;
      run.stopped = outcome.why;
      return;
    case CardOutcome::kUntried:
      if (run.stopped.empty()) run.stopped = outcome.status.error().message;
      GiveBack(run, message);
      return;
  }
}

// The kept findings of one received batch, forwarded together as the
// invocations they were (and so in digests as STORM_DIGEST says).
void HandleBatch(Run& run, const std::vector<aws::sqs::Message>& messages) {
  std::vector<KeptFinding> kept;
  std::vector<const aws::sqs::Message*> keeping;
  for (const aws::sqs::Message& message : messages) {
    KeptFinding finding = ReadKeptFinding(message.Body);
    if (HandledAlone(run, message, finding)) continue;
    kept.push_back(std::move(finding));
    keeping.push_back(&message);
  }
  std::vector<const lambda::SNSEventRecord*> records;
  records.reserve(kept.size());
  for (const KeptFinding& finding : kept) records.push_back(&lambda::At(finding.event.Records, 0));
  // The findings' deadline leaves the deletion of a message its typical
  // time.
  const std::int64_t findingsDeadlineMs = run.deadlineMs - budget::kTypicalServiceCall.count();
  auto fates = ForwardFindings(records, run.config, findingsDeadlineMs, run.post);
  if (!fates) {
    run.stopped = fates.error().message;
    for (const aws::sqs::Message* message : keeping) GiveBack(run, *message);
    return;
  }
  for (std::size_t i = 0; i < keeping.size(); ++i) Settle(run, *keeping[i], (*fates)[i]);
}

void ReplayBatches(Run& run) {
  if (run.config.undeliveredQueueUrl.empty()) {
    run.stopped = "UNDELIVERED_QUEUE_URL is not set";
    return;
  }
  while (run.stopped.empty()) {
    if (!run.HasRoomFor(budget::kTypicalServiceCall + kFindingRoom)) {
      run.stopped = "the invocation's deadline is near";
      return;
    }
    auto batch = aws::sqs::ReceiveMessages({.queueUrl = run.config.undeliveredQueueUrl,
                                            .maxMessages = run.cardWentThrough ? 10 : 1,
                                            .visibilityTimeout = run.VisibilityTimeout(),
                                            .deadline = run.deadline});
    if (!batch) {
      run.stopped = "the queue cannot be read: " + batch.error().message;
      return;
    }
    if (batch->empty()) return;
    if (!run.HasRoomFor(kFindingRoom)) {
      run.stopped = "the invocation's deadline is near";
      for (const aws::sqs::Message& message : *batch) GiveBack(run, message);
      return;
    }
    HandleBatch(run, *batch);
  }
}

}  // namespace

platform::Status ReplayUndelivered(const Configuration& config, std::int64_t deadlineMs,
                                   const WebhookPoster& post) {
  Run run{.config = config,
          .post = post,
          .deadlineMs = deadlineMs,
          .deadline = pacing::FromEpochMs(deadlineMs),
          .stopped = {}};
  ReplayBatches(run);
  const std::string counts =
      std::to_string(run.delivered) + " delivered, " + std::to_string(run.dropped) + " dropped, " +
      std::to_string(run.failing) + " still failing, " + std::to_string(run.left) + " left";
  if (run.stopped.empty()) {
    logging::Log("The replay of undelivered findings ended: " + counts);
  } else {
    logging::Log("The replay of undelivered findings stopped (" + run.stopped + "): " + counts);
  }
  return {};
}
