// The storm model's table: bursts of 120 findings (a storm) and of 500
// (the console's sample findings) through (a) asynchronous invocations of
// one reserved process and (b) a queue read by an event source mapping of
// two processes, each pacing to half the bot's windows; then whether (b)
// reaches the chat at least 1.5 times sooner at every spread from 20 % on,
// with nothing lost.
//
//   bench_storm_model [EXCHANGE_SECONDS]   (default 0.3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/storm_model.h"

namespace {

using stormmodel::Outcome;

constexpr double kBurstSpan = 3;
constexpr int kSeeds = 5;
constexpr double kRuleFactor = 1.5;
constexpr double kRuleFromSpread = 0.2;
// The pollers' hand-over is not documented: the rule takes it up to 1 s
// (a waiting message is received at once by long polling), and the table
// shows what longer ones do.
constexpr double kRuleLongestHandOver = 1.0;

std::vector<pacing::Window> Windows(const char* text) {
  return *pacing::ParseWindows(text);
}

struct Range {
  double low = 0;
  double high = 0;
};

Range Over(const std::vector<Outcome>& runs, double Outcome::* field) {
  Range range{runs[0].*field, runs[0].*field};
  for (const Outcome& run : runs) {
    range.low = std::min(range.low, run.*field);
    range.high = std::max(range.high, run.*field);
  }
  return range;
}

Range Over(const std::vector<Outcome>& runs, int Outcome::* field) {
  Range range{double(runs[0].*field), double(runs[0].*field)};
  for (const Outcome& run : runs) {
    range.low = std::min(range.low, double(run.*field));
    range.high = std::max(range.high, double(run.*field));
  }
  return range;
}

std::string Text(Range range, int decimals, const char* unit = "") {
  char low[32];
  char high[32];
  std::snprintf(low, sizeof low, "%.*f", decimals, range.low);
  std::snprintf(high, sizeof high, "%.*f", decimals, range.high);
  std::string text = low;
  if (std::string(high) != low) text += "–" + std::string(high);
  return text + unit;
}

// Padded to `width` characters as a terminal shows them ("–" is one).
std::string Cell(const std::string& text, std::size_t width) {
  std::size_t shown = 0;
  for (const char c : text) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return " " + text + std::string(width > shown ? width - shown : 0, ' ') + " |";
}

constexpr std::size_t kWidths[] = {38, 4, 18, 13, 15, 12, 12, 7, 4, 5};

void PrintCells(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (std::size_t i = 0; i < cells.size(); ++i) line += Cell(cells[i], kWidths[i]);
  std::printf("%s\n", line.c_str());
}

void PrintRow(const std::string& design, int findings, const std::string& setting,
              const std::vector<Outcome>& runs) {
  PrintCells(
      {design, std::to_string(findings), setting, Text(Over(runs, &Outcome::medianCard), 1, " s"),
       Text(Over(runs, &Outcome::lastCard), 1, " s"), Text(Over(runs, &Outcome::outOfOrder), 0),
       Text(Over(runs, &Outcome::outOfOrderInProcess), 0), Text(Over(runs, &Outcome::refusals), 0),
       Text(Over(runs, &Outcome::lost), 0), Text(Over(runs, &Outcome::cards), 0)});
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

struct BreakEven {
  int findings = 0;
  double asyncLast = 0;
  double handOver = 0;
};

// The longest hand-over (to 0.1 s) at which (b)'s last card is still the
// rule's factor sooner than `asyncLast`.
double BreakEvenHandOver(const stormmodel::Burst& burst, const stormmodel::Process& process,
                         const std::vector<pacing::Window>& bot, double asyncLast) {
  double handOver = 0;
  while (handOver < 30) {
    const Outcome run = stormmodel::RunQueue(burst, process, bot, {.handOver = handOver + 0.1});
    if (run.lost > 0 || kRuleFactor * run.lastCard > asyncLast) break;
    handOver += 0.1;
  }
  return handOver;
}

// The digest design: the mapping's batch settings considered (a batch of 10
// without window, as the poller receives them; a larger batch needs a
// window of at least 1 s) and the digest's least number of findings.
struct Batching {
  int batchSize = 1;
  double window = 0;
  // The longest a lone finding may wait for its batch. AWS: "If you're using
  // a batch window and your SQS queue contains very low traffic, Lambda
  // might wait for up to 20 seconds before invoking your function. This is
  // true even if you set a batch window lower than 20 seconds."
  double loneWait = 0;
};
constexpr Batching kBatchings[] = {{10, 0, 0}, {100, 1, 20}};
constexpr double kLongestLoneWait = 1;
constexpr int kDigestFroms[] = {2, 3, 5, 10};
constexpr double kDigestHandOvers[] = {0.1, 0.25, 0.5, 0.75, 1.0};
// Entries of about 400 bytes each (an instance finding's is 330 as posted)
// in a digest of at most 18 KB: 40 with room to spare.
constexpr int kEntriesPerDigest = 40;

struct DigestTarget {
  int findings = 0;
  double lastCard = 0;  // s
  int cards = 0;        // at most; 0: not bound
};
constexpr DigestTarget kDigestTargets[] = {{120, 15, 0}, {500, 30, 60}};

// One digest design over the hand-overs, for each target's storm: the
// longest hand-over up to which every storm meets its target, and the most
// cards the first storm took.
struct DigestRun {
  double metUpTo = 0;  // 0: not even at the shortest
  int mostCards = 0;
};

DigestRun RunDigests(const stormmodel::Process& process, const std::vector<pacing::Window>& bot,
                     const Batching& batching, int from) {
  DigestRun result;
  bool met = true;
  std::vector<std::vector<Outcome>> runs(std::size(kDigestTargets));
  for (const double handOver : kDigestHandOvers) {
    for (std::size_t t = 0; t < std::size(kDigestTargets); ++t) {
      const DigestTarget& target = kDigestTargets[t];
      const Outcome run = stormmodel::RunQueue({target.findings, kBurstSpan}, process, bot,
                                               {.handOver = handOver,
                                                .batchSize = batching.batchSize,
                                                .batchingWindow = batching.window,
                                                .digestFrom = from,
                                                .entriesPerDigest = kEntriesPerDigest});
      runs[t].push_back(run);
      met = met && run.lost == 0 && run.refusals == 0 && run.lastCard <= target.lastCard &&
            (target.cards == 0 || run.cards <= target.cards);
      if (t == 0) result.mostCards = std::max(result.mostCards, run.cards);
    }
    if (met) result.metUpTo = handOver;
  }
  char design[64];
  std::snprintf(design, sizeof design, "(c) digests from %d, batch %d, window %.0f s", from,
                batching.batchSize, batching.window);
  for (std::size_t t = 0; t < runs.size(); ++t) {
    PrintRow(design, kDigestTargets[t].findings, "0.1–1.0 s", runs[t]);
  }
  return result;
}

void PrintHeader(double exchange) {
  std::printf(
      "Storm model: findings through the deployed stack, in simulated time (no timing of this "
      "machine)\n\n"
      "Assumptions:\n"
      "- N findings arrive evenly within %.0f s; the first at 0 s. Times below are when a card "
      "reaches the chat, from the first arrival.\n"
      "- Each post's exchange takes %.2f s (the argument, default 0.3 s: a trip from Lambda to the "
      "bot's endpoint, not measured here; the storm benchmark's one process posts 120 cards in "
      "63.0 s against a floor of 63.0 s for exchanges of no time, so a local exchange is "
      "negligible beside it). The bot counts a post halfway through its exchange. "
      "The bot admits 5 posts in any 1 s and 100 in any 60 s and refuses the rest (code 11232, "
      "no Retry-After).\n"
      "- Each process paces as the function does (the pacing module's arithmetic): a post waits "
      "until one more fits its windows; after a refusal 1 s, doubled for each further one in a "
      "row; a wait that would leave the exchange less than 60 s before the 180 s deadline is not "
      "begun and the invocation fails.\n"
      "- (a) asynchronous invocations, reserved concurrency 1, one warm process. AWS: \"If the "
      "function doesn't have enough concurrency available to process all events, additional "
      "requests are throttled. For throttling errors (429) and system errors (500-series), Lambda "
      "returns the event to the queue and attempts to run the function again for up to 6 hours "
      "by default. The retry interval increases exponentially from 1 second after the first "
      "attempt to a maximum of 5 minutes.\" Modelled: 1, 2, 4 ... 300 s, each times 1 + spread · "
      "U(-1, 1), %d seeds (the spread is not documented; 0 %%: tries in lockstep). A failed "
      "invocation: \"by default Lambda attempts to run it two more times, with a one-minute wait "
      "between the first two attempts, and two minutes between the second and third attempts.\"\n"
      "- (a) not modelled, so the model is kind to (a): \"If the queue contains many entries, "
      "Lambda increases the retry interval and reduces the rate at which it reads events from "
      "the queue\", and \"If the function can't keep up with incoming events, events might also "
      "be deleted from the queue without being sent to the function.\" (no figures "
      "documented).\n"
      "- (b) SNS -> SQS -> event source mapping, batch size 1, maximum concurrency 2 (\"Limits "
      "the number of concurrent instances that the Amazon SQS event source can invoke\", at "
      "least 2), two processes kept warm through the storm, each pacing against its own "
      "posts to 2/1,50/60 (together within the bot's "
      "windows; 5/2,50/60 shown too: it lets each process post 5 at once). A free process is "
      "handed the oldest visible message after the pollers' hand-over delay (not documented: "
      "swept; the rule takes it up to 1 s, as long polling receives a waiting message at once). A "
      "failed message shows again after the visibility timeout, 1080 s "
      "(AWS: \"set the source queue's visibility timeout to at least six times the "
      "configuration timeout on your function\"), and goes to the dead-letter queue after 5 "
      "receives.\n"
      "- (c) as (b), with batches and digests: a free process is handed up to the batch size of "
      "the oldest visible messages; with a batching window (AWS: \"the maximum amount of time, in "
      "seconds, that Lambda spends gathering records before invoking the function\"; above 10 "
      "messages it must be at least 1 s), the poller gathers from the first visible message until "
      "the window has passed or the batch is full. A batch of N or more findings goes out as "
      "digest cards of %d entries each, one after another, each paced as a card; fewer, a card "
      "each. A card's findings share its fate.\n"
      "- Out of order: cards that reach the chat after a later finding's card; \"in a process\": "
      "the same among one process's cards. Lost: findings whose card never reaches the chat "
      "(dead-lettered, or past the event age). Ranges are over the seeds.\n\n",
      kBurstSpan, exchange, kSeeds, kEntriesPerDigest);
  PrintCells({"Design", "N", "Spread / hand-over", "Median card", "Last card", "Out of order",
              "In a process", "Refused", "Lost", "Cards"});
  std::string rule = "|";
  for (const std::size_t width : kWidths) rule += std::string(width + 2, '-') + "|";
  std::printf("%s\n", rule.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double exchange = argc > 1 ? std::atof(argv[1]) : 0.3;
  if (argc > 2 || !(exchange > 0 && exchange < 10)) {
    std::fprintf(stderr, "usage: bench_storm_model [EXCHANGE_SECONDS, above 0, below 10]\n");
    return 2;
  }
  const auto bot = Windows("5/1,100/60");
  PrintHeader(exchange);

  bool queueWins = true;
  std::vector<BreakEven> breakEven;
  for (const int findings : {120, 500}) {
    const stormmodel::Burst burst{findings, kBurstSpan};
    const stormmodel::Process single{.windows = bot, .exchange = exchange};
    double asyncSoonestLast = 1e300;  // over the spreads from 20 %
    for (const double spread : {0.0, 0.1, 0.2, 0.3, 0.4, 0.5}) {
      std::vector<Outcome> runs;
      for (int seed = 1; seed <= (spread > 0 ? kSeeds : 1); ++seed) {
        runs.push_back(stormmodel::RunAsync(
            burst, single, bot, {.spread = spread, .seed = static_cast<std::uint32_t>(seed)}));
      }
      if (spread >= kRuleFromSpread) {
        asyncSoonestLast = std::min(asyncSoonestLast, Over(runs, &Outcome::lastCard).low);
      }
      PrintRow("(a) async, reserved concurrency 1", findings,
               std::to_string(int(spread * 100)) + " %", runs);
    }
    const stormmodel::Process half{.windows = Windows("2/1,50/60"), .exchange = exchange};
    for (const double handOver : {0.1, 0.5, 1.0, 2.0, 5.0}) {
      const Outcome run = stormmodel::RunQueue(burst, half, bot, {.handOver = handOver});
      if (handOver <= kRuleLongestHandOver) {
        queueWins = queueWins && run.lost == 0 && asyncSoonestLast >= kRuleFactor * run.lastCard;
      }
      PrintRow("(b) queue, 2 processes, 2/1,50/60", findings, Seconds(handOver), {run});
    }
    const stormmodel::Process bursting{.windows = Windows("5/2,50/60"), .exchange = exchange};
    PrintRow("(b) queue, 2 processes, 5/2,50/60", findings, Seconds(0.1),
             {stormmodel::RunQueue(burst, bursting, bot, {.handOver = 0.1})});
    breakEven.push_back(
        {findings, asyncSoonestLast, BreakEvenHandOver(burst, half, bot, asyncSoonestLast)});
  }
  // The digests: of the batch settings that delay a lone finding at most
  // 1 s, the stack's meets the targets up to the longest hand-over, then
  // takes the fewest cards for the smaller storm, then has the largest
  // least number (a card of its own, with its details, for a smaller bunch).
  const stormmodel::Process half{.windows = Windows("2/1,50/60"), .exchange = exchange};
  std::string chosen = "none";
  DigestRun best{.metUpTo = -1, .mostCards = 0};
  std::string others;
  for (const Batching& batching : kBatchings) {
    for (const int from : kDigestFroms) {
      const DigestRun run = RunDigests(half, bot, batching, from);
      char text[160];
      std::snprintf(text, sizeof text,
                    "batch %d, window %.0f s, digests from %d: targets met for hand-overs up to "
                    "%.2f s, a lone finding waits up to %.0f s",
                    batching.batchSize, batching.window, from, run.metUpTo, batching.loneWait);
      others += std::string("  ") + text + "\n";
      if (batching.loneWait > kLongestLoneWait) continue;
      const bool better = run.metUpTo > best.metUpTo ||
                          (run.metUpTo == best.metUpTo && run.mostCards <= best.mostCards);
      if (better) {
        best = run;
        chosen = text;
      }
    }
  }
  std::printf("\n");
  for (const BreakEven& even : breakEven) {
    std::printf(
        "%d findings: (a)'s soonest last card from 20 %% spread on is %.1f s; (b) is %.1fx "
        "sooner for every hand-over up to %.1f s.\n",
        even.findings, even.asyncLast, kRuleFactor, even.handOver);
  }
  std::printf(
      "\nRule: the stack moves to (b) if its last card of 120 and of 500 (each process at "
      "2/1,50/60) reaches the chat at least %.1fx sooner than (a)'s soonest at "
      "every spread from %.0f %%, with nothing lost, for every hand-over up to %.1f s. Result: "
      "%s\n",
      kRuleFactor, kRuleFromSpread * 100, kRuleLongestHandOver, queueWins ? "(b)." : "(a) stays.");
  std::printf(
      "\nDigests (c), %d entries to a digest; the targets: the last of 500 findings in the chat "
      "within 30 s in at most 60 cards, and of 120 within 15 s, none refused or lost:\n%s"
      "Rule: of the settings that delay a lone finding at most %.0f s, the one that meets the "
      "targets up to the longest hand-over, then takes the fewest cards for 120, then has the "
      "largest least number (a card of its own for a smaller bunch). Result: %s.\n",
      kEntriesPerDigest, others.c_str(), kLongestLoneWait, chosen.c_str());
  return 0;
}
