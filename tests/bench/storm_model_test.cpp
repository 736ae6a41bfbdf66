#include "bench/storm_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using stormmodel::Burst;
using stormmodel::Process;

std::vector<pacing::Window> Windows(const char* text) {
  return *pacing::ParseWindows(text);
}

const std::vector<pacing::Window> kBot = Windows("5/1,100/60");

// With a process for every finding and nothing to pace to, each card
// reaches the chat half an exchange after its finding arrives.
TEST(StormModel, UnthrottledAndUnlimitedCardsArriveWithTheirFindings) {
  const Burst burst{120, 3};
  const Process process{.windows = {}, .exchange = 0.2};
  const auto outcome = stormmodel::RunAsync(burst, process, {}, {.concurrency = 0});
  ASSERT_EQ(outcome.delivered.size(), 120u);
  for (int f = 0; f < 120; ++f) {
    EXPECT_NEAR(outcome.delivered[f], 3.0 * f / 119 + 0.1, 1e-9) << f;
  }
  EXPECT_EQ(outcome.throttles, 0);
  EXPECT_EQ(outcome.outOfOrder, 0);
  EXPECT_EQ(outcome.refusals, 0);
  EXPECT_EQ(outcome.lost, 0);
}

// One finding takes one exchange in either design: half of it to reach the
// bot, plus the hand-over for the queue.
TEST(StormModel, OneFindingTakesTheExchange) {
  const Burst burst{1, 0};
  const Process process{.windows = Windows("2/1,50/60"), .exchange = 0.3};
  const auto async = stormmodel::RunAsync(burst, process, kBot, {});
  EXPECT_DOUBLE_EQ(async.lastCard, 0.15);
  EXPECT_DOUBLE_EQ(async.medianCard, 0.15);
  const auto queued = stormmodel::RunQueue(burst, process, kBot, {.handOver = 0.5});
  EXPECT_DOUBLE_EQ(queued.lastCard, 0.65);
  EXPECT_EQ(async.lost + queued.lost, 0);
}

// With no spread the throttled tries stay in lockstep: each one comes back
// 1, 2, 4 ... 300 s after its arrival, so only findings whose tries line up
// with a free process get through, and the storm lasts far longer than its
// windows need.
TEST(StormModel, DocumentedIntervalsWithoutSpreadRetryInLockstep) {
  const Burst burst{3, 0.01};
  const Process process{.windows = {}, .exchange = 0.3};
  const auto outcome = stormmodel::RunAsync(burst, process, {}, {.spread = 0});
  // The first finding takes the process at 0; the other two are throttled
  // at 0.005 and 0.01, and their tries at 1.005 and 1.01 find the process
  // free for the first and busy for the second, which tries again 2 s later.
  EXPECT_NEAR(outcome.delivered[0], 0.15, 1e-9);
  EXPECT_NEAR(outcome.delivered[1], 1.005 + 0.15, 1e-9);
  EXPECT_NEAR(outcome.delivered[2], 3.01 + 0.15, 1e-9);
  EXPECT_EQ(outcome.throttles, 3);

  const auto storm = stormmodel::RunAsync({120, 3}, {.windows = kBot, .exchange = 0.3}, kBot, {});
  EXPECT_GT(storm.lastCard, 10 * 63.0);
  EXPECT_EQ(storm.refusals, 0);
}

// The queue's two processes at half the windows each stay within the bot's
// windows together and deliver in arrival order within each process.
TEST(StormModel, QueueAtHalfTheWindowsIsNeverRefused) {
  const Process half{.windows = Windows("2/1,50/60"), .exchange = 0.3};
  const auto outcome = stormmodel::RunQueue({120, 3}, half, kBot, {.handOver = 0.5});
  EXPECT_EQ(outcome.refusals, 0);
  EXPECT_EQ(outcome.lost, 0);
  EXPECT_EQ(outcome.outOfOrderInProcess, 0);
  EXPECT_LT(outcome.lastCard, 70);
}

// A wait past the deadline fails the invocation: in the queue the message
// comes back after its visibility timeout, and after its last receive it
// is lost to the chat.
TEST(StormModel, QueueDeadLettersWhatCannotWaitWithinTheDeadline) {
  const Process slow{.windows = Windows("1/600"), .exchange = 0.3, .timeout = 180, .room = 60};
  const auto outcome = stormmodel::RunQueue(
      {2, 0}, slow, {},
      {.maximumConcurrency = 2, .handOver = 0, .visibilityTimeout = 1080, .maxReceiveCount = 5});
  // Each process posts one card; nothing else is paced against it.
  EXPECT_EQ(outcome.lost, 0);
  const auto crowded = stormmodel::RunQueue(
      {3, 0}, slow, {},
      {.maximumConcurrency = 2, .handOver = 0, .visibilityTimeout = 60, .maxReceiveCount = 2});
  // The third message meets processes that have each posted within 600 s:
  // both of its receives fail at once, and it goes to the dead-letter queue.
  EXPECT_EQ(crowded.lost, 1);
  EXPECT_LT(crowded.delivered[2], 0);
}

// Digests of batches: a storm of 500 takes a few dozen cards at most and
// reaches the chat within half a minute; a lone finding waits out a
// batching window; a bunch below the least number goes out a card each.
TEST(StormModel, DigestsOfBatches) {
  const Process half{.windows = Windows("2/1,50/60"), .exchange = 0.3};
  const stormmodel::QueueMapping tens{
      .handOver = 0.5, .batchSize = 10, .digestFrom = 5, .entriesPerDigest = 40};
  const auto storm = stormmodel::RunQueue({500, 3}, half, kBot, tens);
  EXPECT_LE(storm.lastCard, 30);
  EXPECT_LE(storm.cards, 60);
  EXPECT_EQ(storm.refusals, 0);
  EXPECT_EQ(storm.lost, 0);
  EXPECT_DOUBLE_EQ(stormmodel::RunQueue({1, 0}, half, kBot, tens).lastCard, 0.5 + 0.15);

  stormmodel::QueueMapping windowed = tens;
  windowed.batchSize = 100;
  windowed.batchingWindow = 1;
  const auto lone = stormmodel::RunQueue({1, 0}, half, kBot, windowed);
  EXPECT_DOUBLE_EQ(lone.lastCard, 1 + 0.5 + 0.15);
  EXPECT_EQ(lone.cards, 1);

  const auto bunch = stormmodel::RunQueue({4, 0.01}, half, kBot, windowed);
  EXPECT_EQ(bunch.cards, 4);
  EXPECT_EQ(bunch.lost, 0);
  const auto five = stormmodel::RunQueue({5, 0.01}, half, kBot, windowed);
  EXPECT_EQ(five.cards, 1);
  EXPECT_NEAR(five.lastCard, 1 + 0.5 + 0.15, 1e-9);
}

}  // namespace
