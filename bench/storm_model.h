// A model, in simulated time, of a storm of findings through the deployed
// stack, for the two ways Lambda can hand findings to the function:
//
//   (a) asynchronous invocations with a few reserved processes: a finding
//       that meets every process busy is throttled and tried again after an
//       interval that doubles from 1 s to at most 5 min, each interval
//       spread at random by up to a given fraction either way; a failed
//       invocation is tried twice more, 1 and 2 min later;
//   (b) a queue in front of the function, read by an event source mapping
//       of at most a few processes: a process that frees up is handed the
//       oldest visible messages, up to the batch size, after a hand-over
//       delay (with a batching window, once the window since the first
//       visible message has passed or the batch is full); a failed message
//       shows again after its visibility timeout, and goes to the
//       dead-letter queue after its last receive. With digests, a batch of
//       N or more findings goes out as digest cards of so many entries
//       each, one after another, and a card's findings share its fate.
//
// Each process paces its cards as the function does, with the pacing
// module's own window arithmetic: before a post it waits until one more
// fits every window, after a refusal for rate 1 s doubled for each further
// refusal in a row; a wait that would leave the exchange less than its time
// limit before the invocation's deadline fails the invocation. The bot
// counts a post when it receives it, halfway through the exchange, and
// refuses one beyond its windows.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pacing/pacing.h"

namespace stormmodel {

// Findings arriving one after another, evenly over `span` seconds.
struct Burst {
  int findings = 0;
  double span = 0;
};

// One process of the function, as each design runs it.
struct Process {
  std::vector<pacing::Window> windows;  // each process's own pacing; none: not paced
  double exchange = 0;                  // s from a post to its answer
  double timeout = 180;                 // s from an invocation's hand-out to its deadline
  double room = 60;                     // s kept before the deadline for the exchange
};

struct AsyncInvocations {
  int concurrency = 1;  // processes at once; 0: as many as there are findings
  double spread = 0;    // each retry interval times 1 + spread · U(-1, 1)
  std::uint32_t seed = 1;
  double firstRetry = 1;      // s, after the first throttled try
  double longestRetry = 300;  // s
  double maximumEventAge = 21600;
  std::vector<double> errorRetries = {60, 120};  // s after each failed invocation
};

struct QueueMapping {
  int maximumConcurrency = 2;
  double handOver = 0.5;  // s from a process (or a message) being ready to its invocation
  double visibilityTimeout = 1080;
  int maxReceiveCount = 5;
  int batchSize = 1;          // messages handed to one invocation at most
  double batchingWindow = 0;  // s the poller gathers a batch that is not full
  int digestFrom = 0;         // N: a batch of N or more findings goes out as digests; 0: none
  int entriesPerDigest = 40;  // findings one digest card lists
};

struct Outcome {
  // When each finding's card reached the chat, in s from the first
  // finding's arrival, by finding; negative for a card that never did.
  std::vector<double> delivered;
  double medianCard = 0;  // of the cards delivered
  double lastCard = 0;
  int outOfOrder = 0;           // cards that reached the chat after a later finding's card
  int outOfOrderInProcess = 0;  // the same among the cards of one process
  int cards = 0;                // posts the bot admitted
  int refusals = 0;             // posts the bot refused for rate
  int lost = 0;                 // findings whose card never reached the chat
  int throttles = 0;            // tries that met no free process (a)
};

Outcome RunAsync(const Burst& burst, const Process& process,
                 const std::vector<pacing::Window>& botLimits, const AsyncInvocations& design);
Outcome RunQueue(const Burst& burst, const Process& process,
                 const std::vector<pacing::Window>& botLimits, const QueueMapping& design);

}  // namespace stormmodel
