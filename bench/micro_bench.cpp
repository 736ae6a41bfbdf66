// Micro-benchmarks of the handler's pure work on a realistic ~6 KB Instance
// finding: decoding, card assembly, encoding, threshold parsing, the three
// together as the handler runs them, and the card's details. Each has a floor beside it, a
// step that any implementation must take at least, so that the driver can
// state the figures as ratios on a machine whose speed drifts.
//
// Card assembly prints a line on standard output: run with standard output
// on /dev/null and the report in --benchmark_out.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alert/AlertLevel.h"
#include "lib/Card.h"
#include "lib/CardDetails.h"
#include "lib/JsonHandle.h"
#include "platform/numtext/number_text.h"
#include "resources/CardJson.h"

namespace {

constexpr std::string_view kThreshold = "4";
// Assembly consumes its Event: copies are made in batches outside the timed
// part, large enough that pausing the clock costs nothing per item.
constexpr int kAssemblyBatch = 256;

std::string Finding() {
  std::ifstream in(FINDING_PATH, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Event Decoded() {
  auto event = ProcessJSON(Finding());
  if (!event) throw std::runtime_error("the finding does not decode: " + event.error().message);
  return std::move(*event);
}

CardMessage Assembled() {
  Event event = Decoded();
  double serverity = event.Detail.Severity;
  CardMessage card;
  ProcCard(std::move(event), card, serverity);
  return card;
}

// Floor of decoding and of the whole: the message's bytes copied once.
void FloorCopyMessage(benchmark::State& state) {
  const std::string message = Finding();
  for (auto _ : state) {
    std::string copy(message);
    benchmark::DoNotOptimize(copy.data());
  }
}

void Decode(benchmark::State& state) {
  const std::string message = Finding();
  for (auto _ : state) {
    auto event = ProcessJSON(message);
    benchmark::DoNotOptimize(event);
  }
}

void Assemble(benchmark::State& state) {
  const Event decoded = Decoded();
  const double serverity = GetAlertServerity(decoded);
  while (state.KeepRunningBatch(kAssemblyBatch)) {
    state.PauseTiming();
    std::vector<Event> events(kAssemblyBatch, decoded);
    state.ResumeTiming();
    for (Event& event : events) {
      CardMessage card;
      ProcCard(std::move(event), card, serverity);
      benchmark::DoNotOptimize(card);
    }
  }
}

// Floor of encoding: the card's own text copied once.
void FloorCopyCard(benchmark::State& state) {
  const std::string text = EncodeJson(Assembled());
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
}

void Encode(benchmark::State& state) {
  const CardMessage card = Assembled();
  for (auto _ : state) {
    std::string text = EncodeJson(card);
    benchmark::DoNotOptimize(text.data());
  }
}

// Floor of threshold parsing: the standard library's number parser.
void FloorFromChars(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view text = kThreshold;
    benchmark::DoNotOptimize(text.data());
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    benchmark::DoNotOptimize(value);
  }
}

void ParseThreshold(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view text = kThreshold;
    benchmark::DoNotOptimize(text.data());
    auto value = numtext::ParseFloat(text);
    benchmark::DoNotOptimize(value);
  }
}

// As the handler runs them: decode, read the severity, assemble, encode.
void DecodeAssembleEncode(benchmark::State& state) {
  const std::string message = Finding();
  for (auto _ : state) {
    auto event = ProcessJSON(message);
    if (!event) {
      state.SkipWithError("the finding does not decode");
      break;
    }
    double serverity = GetAlertServerity(*event);
    CardMessage card;
    ProcCard(std::move(*event), card, serverity);
    std::string text = EncodeJson(card);
    benchmark::DoNotOptimize(text.data());
  }
}

// CARD_DETAILS=on: the details and the button appended to the assembled card.
void Details(benchmark::State& state) {
  const std::string message = Finding();
  const CardMessage assembled = Assembled();
  for (auto _ : state) {
    CardMessage card = assembled;
    AppendCardDetails(message, card);
    benchmark::DoNotOptimize(card);
  }
}

BENCHMARK(FloorCopyMessage);
BENCHMARK(Decode);
BENCHMARK(Assemble);
BENCHMARK(FloorCopyCard);
BENCHMARK(Encode);
BENCHMARK(FloorFromChars);
BENCHMARK(ParseThreshold);
BENCHMARK(DecodeAssembleEncode);
BENCHMARK(Details);

}  // namespace

BENCHMARK_MAIN();
