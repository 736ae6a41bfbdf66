#include "bench/storm_model.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <queue>
#include <random>

namespace stormmodel {
namespace {

using pacing::Clock;

// Simulated time, in seconds from the first finding's arrival, on the
// pacing module's clock.
Clock::time_point At(double seconds) {
  return Clock::time_point{} +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double SecondsOf(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// As the pacing waits out refusals for rate that name no wait of their own.
double Backoff(int refusalsInARow) {
  return static_cast<double>(1LL << std::min(refusalsInARow - 1, 16));
}

// The bot admits a post while fewer than each window's count were admitted
// within its span before it: the pacing's own arithmetic, over admissions.
struct Bot {
  std::vector<pacing::Window> limits;
  pacing::History admitted;

  bool Admit(double t) {
    if (pacing::UntilOneMoreFits(admitted, limits, At(t)).wait > Clock::duration::zero()) {
      return false;
    }
    admitted.answered.push_back(At(t));
    return true;
  }
};

struct Worker {
  pacing::History history;
  bool busy = false;
  std::vector<int> pending;           // the batch a hand-over will begin
  std::vector<std::vector<int>> run;  // the invocation's cards, each its findings
  std::size_t card = 0;               // the card being posted
  double deadline = 0;
  int refusalsInARow = 0;
  bool admitted = false;
  std::vector<int> cards;  // findings delivered, in order
};

enum class Kind { Arrive, Retry, Begin, Receipt, Answer, Visible, Gather };

struct Event {
  double t = 0;
  long seq = 0;
  Kind kind = Kind::Arrive;
  int index = 0;  // a finding, or for Begin, Receipt and Answer a worker
  int finding = 0;
};

struct Later {
  bool operator()(const Event& a, const Event& b) const {
    return a.t != b.t ? a.t > b.t : a.seq > b.seq;
  }
};

int OutOfOrder(const std::vector<int>& findingsInDeliveryOrder) {
  int late = 0;
  int latest = -1;
  for (const int finding : findingsInDeliveryOrder) {
    if (finding < latest) ++late;
    latest = std::max(latest, finding);
  }
  return late;
}

// The storm's events in time order, the workers' invocations and the bot;
// each design says what happens when a finding arrives, when a retry or a
// message comes due, and when an invocation ends.
class Simulation {
 public:
  Simulation(const Burst& burst, const Process& process, const std::vector<pacing::Window>& bot)
      : process_(process), bot_{.limits = bot, .admitted = {}} {
    outcome_.delivered.assign(static_cast<std::size_t>(burst.findings), -1);
    for (int f = 0; f < burst.findings; ++f) {
      const double t = burst.findings > 1 ? burst.span * f / (burst.findings - 1) : 0;
      arrival_.push_back(t);
      Schedule(t, Kind::Arrive, f);
    }
  }

  std::function<void(int finding, double t)> onArrive;
  std::function<void(int finding, double t)> onRetry;
  std::function<void(int finding, double t)> onVisible;
  std::function<void(int worker, double t)> onGather;
  // For each finding of an invocation that ended, then `afterEnd`.
  std::function<void(int finding, bool delivered, double t)> onEnd;
  std::function<void(double t)> afterEnd = [](double) {};
  int digestFrom = 0;  // as QueueMapping's
  int perDigest = 1;

  void Schedule(double t, Kind kind, int index, int finding = 0) {
    events_.push({t, seq_++, kind, index, finding});
  }

  std::vector<Worker>& Workers() { return workers_; }
  Outcome& Result() { return outcome_; }
  double Arrival(int finding) const { return arrival_[static_cast<std::size_t>(finding)]; }

  // Hands the free worker `w` at `t` its invocation's cards.
  void Begin(int w, std::vector<std::vector<int>> cards, double t) {
    Worker& worker = workers_[static_cast<std::size_t>(w)];
    worker.busy = true;
    worker.run = std::move(cards);
    worker.card = 0;
    worker.deadline = t + process_.timeout;
    worker.refusalsInARow = 0;
    TryPost(w, t);
  }

  // Reserves a free worker for a hand-over of `batch` that begins later.
  void Reserve(int w, std::vector<int> batch = {}) {
    workers_[static_cast<std::size_t>(w)].busy = true;
    workers_[static_cast<std::size_t>(w)].pending = std::move(batch);
  }

  // Frees a reserved worker whose hand-over found nothing.
  void Release(int w) { workers_[static_cast<std::size_t>(w)].busy = false; }

  // How a batch goes out: one card each, or digests of `perDigest` from `from` findings on.
  static std::vector<std::vector<int>> CardsOf(const std::vector<int>& batch, int from,
                                               int perDigest) {
    std::vector<std::vector<int>> cards;
    const bool digests = from > 0 && static_cast<int>(batch.size()) >= from;
    const std::size_t per = digests ? static_cast<std::size_t>(perDigest) : 1;
    for (std::size_t i = 0; i < batch.size(); i += per) {
      cards.emplace_back(batch.begin() + static_cast<long>(i),
                         batch.begin() + static_cast<long>(std::min(batch.size(), i + per)));
    }
    return cards;
  }

  int FreeWorker() const {
    for (std::size_t w = 0; w < workers_.size(); ++w) {
      if (!workers_[w].busy) return static_cast<int>(w);
    }
    return -1;
  }

  int AddWorker() {
    workers_.emplace_back();
    return static_cast<int>(workers_.size()) - 1;
  }

  Outcome Run() {
    while (!events_.empty()) {
      const Event event = events_.top();
      events_.pop();
      Dispatch(event);
    }
    Summarize();
    return outcome_;
  }

 private:
  void Dispatch(const Event& e) {
    switch (e.kind) {
      case Kind::Arrive:
        onArrive(e.index, e.t);
        break;
      case Kind::Retry:
        onRetry(e.index, e.t);
        break;
      case Kind::Visible:
        onVisible(e.index, e.t);
        break;
      case Kind::Gather:
        onGather(e.index, e.t);
        break;
      case Kind::Begin:
        Begin(e.index,
              CardsOf(workers_[static_cast<std::size_t>(e.index)].pending, digestFrom, perDigest),
              e.t);
        break;
      case Kind::Receipt:
        Receive(e.index, e.t);
        break;
      case Kind::Answer:
        Answer(e.index, e.t);
        break;
    }
  }

  // As the pacing does before each post: wait until one more fits every
  // window (and a refusal's back-off), unless the wait would not leave the
  // exchange its room before the deadline.
  void TryPost(int w, double t) {
    Worker& worker = workers_[static_cast<std::size_t>(w)];
    double wait = std::max(
        0.0, SecondsOf(pacing::UntilOneMoreFits(worker.history, process_.windows, At(t)).wait));
    if (worker.refusalsInARow > 0) wait = std::max(wait, Backoff(worker.refusalsInARow));
    // After the first card, as after any wait, the exchange needs its room.
    if ((wait > 0 || worker.card > 0) && t + wait + process_.room > worker.deadline) {
      End(w, false, t);
      return;
    }
    Schedule(t + wait + process_.exchange / 2, Kind::Receipt, w);
  }

  void Receive(int w, double t) {
    Worker& worker = workers_[static_cast<std::size_t>(w)];
    worker.admitted = bot_.Admit(t);
    if (worker.admitted) {
      ++outcome_.cards;
      for (const int finding : worker.run[worker.card]) {
        outcome_.delivered[static_cast<std::size_t>(finding)] = t;
        worker.cards.push_back(finding);
      }
    } else {
      ++outcome_.refusals;
    }
    Schedule(t + process_.exchange / 2, Kind::Answer, w);
  }

  void Answer(int w, double t) {
    Worker& worker = workers_[static_cast<std::size_t>(w)];
    if (worker.admitted) {
      worker.history.answered.push_back(At(t));
      worker.refusalsInARow = 0;
      if (++worker.card < worker.run.size()) {
        TryPost(w, t);
      } else {
        End(w, true, t);
      }
      return;
    }
    ++worker.refusalsInARow;
    TryPost(w, t);
  }

  // The cards before the current one were delivered; a failure fails the
  // current card and those after it.
  void End(int w, bool delivered, double t) {
    Worker& worker = workers_[static_cast<std::size_t>(w)];
    worker.busy = false;
    for (std::size_t card = 0; card < worker.run.size(); ++card) {
      for (const int finding : worker.run[card]) onEnd(finding, delivered || card < worker.card, t);
    }
    afterEnd(t);
  }

  void Summarize() {
    std::vector<std::pair<double, int>> cards;
    for (std::size_t f = 0; f < outcome_.delivered.size(); ++f) {
      if (outcome_.delivered[f] >= 0) cards.emplace_back(outcome_.delivered[f], f);
    }
    outcome_.lost = static_cast<int>(outcome_.delivered.size() - cards.size());
    if (cards.empty()) return;
    std::sort(cards.begin(), cards.end());
    const std::size_t n = cards.size();
    outcome_.medianCard =
        n % 2 ? cards[n / 2].first : (cards[n / 2 - 1].first + cards[n / 2].first) / 2;
    outcome_.lastCard = cards.back().first;
    std::vector<int> order;
    for (const auto& card : cards) order.push_back(card.second);
    outcome_.outOfOrder = OutOfOrder(order);
    for (const Worker& worker : workers_) outcome_.outOfOrderInProcess += OutOfOrder(worker.cards);
  }

  Process process_;
  Bot bot_;
  std::vector<double> arrival_;
  std::vector<Worker> workers_;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  long seq_ = 0;
  Outcome outcome_;
};

}  // namespace

Outcome RunAsync(const Burst& burst, const Process& process,
                 const std::vector<pacing::Window>& botLimits, const AsyncInvocations& design) {
  Simulation sim(burst, process, botLimits);
  for (int w = 0; w < design.concurrency; ++w) sim.AddWorker();
  const auto findings = static_cast<std::size_t>(burst.findings);
  std::vector<int> throttled(findings, 0);
  std::vector<int> failed(findings, 0);
  std::mt19937 random(design.seed);

  auto tryInvoke = [&](int finding, double t) {
    if (t - sim.Arrival(finding) > design.maximumEventAge) return;  // dropped unsent
    int w = sim.FreeWorker();
    if (w < 0 && design.concurrency == 0) w = sim.AddWorker();
    if (w >= 0) {
      sim.Begin(w, {{finding}}, t);
      return;
    }
    ++sim.Result().throttles;
    int& tries = throttled[static_cast<std::size_t>(finding)];
    const double interval = std::min(
        design.longestRetry, design.firstRetry * static_cast<double>(1LL << std::min(tries, 30)));
    ++tries;
    // mt19937's output is fixed by the standard, unlike the distributions'.
    const double u = 2.0 * random() / std::numeric_limits<std::uint32_t>::max() - 1.0;
    sim.Schedule(t + interval * (1 + design.spread * u), Kind::Retry, finding);
  };
  sim.onArrive = tryInvoke;
  sim.onRetry = tryInvoke;
  sim.onVisible = [](int, double) {};
  sim.onGather = [](int, double) {};
  sim.onEnd = [&](int finding, bool delivered, double t) {
    if (delivered) return;
    int& failures = failed[static_cast<std::size_t>(finding)];
    if (failures < static_cast<int>(design.errorRetries.size())) {
      sim.Schedule(t + design.errorRetries[static_cast<std::size_t>(failures)], Kind::Retry,
                   finding);
    }
    ++failures;  // beyond the retries: kept in the queue of undelivered findings
  };
  return sim.Run();
}

Outcome RunQueue(const Burst& burst, const Process& process,
                 const std::vector<pacing::Window>& botLimits, const QueueMapping& design) {
  Simulation sim(burst, process, botLimits);
  for (int w = 0; w < design.maximumConcurrency; ++w) sim.AddWorker();
  sim.digestFrom = design.digestFrom;
  sim.perDigest = design.entriesPerDigest;
  struct Message {
    bool visible = false;
    int receives = 0;
    double receivedAt = 0;
  };
  std::vector<Message> queue(static_cast<std::size_t>(burst.findings));
  std::vector<bool> gathering(static_cast<std::size_t>(design.maximumConcurrency), false);
  const auto visible = [&] {
    return std::count_if(queue.begin(), queue.end(), [](const Message& m) { return m.visible; });
  };

  // The oldest visible messages, up to the batch size, to the reserved
  // worker `w`; a message received more often than maxReceiveCount goes
  // to the dead-letter queue instead.
  auto take = [&](int w, double t) {
    std::vector<int> batch;
    for (std::size_t m = 0; m < queue.size() && static_cast<int>(batch.size()) < design.batchSize;
         ++m) {
      if (!queue[m].visible) continue;
      queue[m].visible = false;
      if (++queue[m].receives > design.maxReceiveCount) continue;
      queue[m].receivedAt = t;
      batch.push_back(static_cast<int>(m));
    }
    if (batch.empty()) {
      sim.Release(w);
      return;
    }
    sim.Reserve(w, std::move(batch));
    sim.Schedule(t + design.handOver, Kind::Begin, w);
  };
  // Each free worker takes a batch of what is visible: at once without a
  // batching window, else once the window has passed or the batch is full.
  auto handOver = [&](double t) {
    for (std::size_t w = 0; w < gathering.size(); ++w) {
      if (gathering[w] && visible() >= design.batchSize) {
        gathering[w] = false;
        take(static_cast<int>(w), t);
      }
    }
    for (int w = sim.FreeWorker(); w >= 0 && visible() > 0; w = sim.FreeWorker()) {
      if (design.batchingWindow > 0 && visible() < design.batchSize) {
        sim.Reserve(w);
        gathering[static_cast<std::size_t>(w)] = true;
        sim.Schedule(t + design.batchingWindow, Kind::Gather, w);
        return;  // one gathering poller at a time
      }
      sim.Reserve(w);
      take(w, t);
    }
  };
  auto show = [&](int finding, double t) {
    queue[static_cast<std::size_t>(finding)].visible = true;
    handOver(t);
  };
  sim.onArrive = show;
  sim.onVisible = show;
  sim.onRetry = [](int, double) {};
  sim.onGather = [&](int w, double t) {
    if (!gathering[static_cast<std::size_t>(w)]) return;  // filled before the window passed
    gathering[static_cast<std::size_t>(w)] = false;
    take(w, t);
    handOver(t);
  };
  sim.onEnd = [&](int finding, bool delivered, double) {
    if (delivered) return;
    const Message& message = queue[static_cast<std::size_t>(finding)];
    sim.Schedule(message.receivedAt + design.visibilityTimeout, Kind::Visible, finding);
  };
  sim.afterEnd = handOver;
  return sim.Run();
}

}  // namespace stormmodel
