// Timings of the JSON reader and writer on a finding of about 6 KB, as kept
// in the test data (indented) and as it arrives (compact).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "platform/json/writer.h"
#include "tests/json/test_records.h"

namespace {

// Times parsing, decoding and encoding of one finding read from the test data. A helper prepares
// the text before the timed loop starts, in one of three shapes: as stored, re-encoded without
// whitespace, or that compact text quoted once more as a JSON string. The reading benchmarks
// report throughput against the length of their own input, so indented and compact rates count
// different bytes.
enum class Form { Indented, Compact, AsSnsMessage };

std::string Text(Form form) {
  std::ifstream in(JSON_TEST_DATA "/finding.json");
  std::stringstream text;
  text << in.rdbuf();
  if (form == Form::Indented) return text.str();
  json::Value value;
  (void)json::DecodeText(text.str(), value);
  // Going through a generic value drops the whitespace and also sorts object members, so the keys
  // may come out in another order than in the file.
  const std::string compact = json::Encode(value);
  if (form == Form::Compact) return compact;
  std::string message;  // the finding as the string inside an SNS notification
  json::AppendQuoted(message, compact);
  return message;
}

void Parse(benchmark::State& state, Form form) {
  const std::string text = Text(form);
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(Parse, indented, Form::Indented);
BENCHMARK_CAPTURE(Parse, compact, Form::Compact);

template <class T>
void DecodeInto(benchmark::State& state, Form form) {
  const std::string text = Text(form);
  for (auto _ : state) {
    // A fresh object each round keeps one decode from reusing what the last one left; its
    // construction and destruction are part of the time.
    T out;
    benchmark::DoNotOptimize(json::DecodeText(text, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void DecodeEvent(benchmark::State& state, Form form) {
  DecodeInto<testrec::Event>(state, form);
}
BENCHMARK_CAPTURE(DecodeEvent, indented, Form::Indented);
BENCHMARK_CAPTURE(DecodeEvent, compact, Form::Compact);

void DecodeGeneric(benchmark::State& state, Form form) {
  DecodeInto<json::Value>(state, form);
}
BENCHMARK_CAPTURE(DecodeGeneric, compact, Form::Compact);

void DecodeString(benchmark::State& state, Form form) {
  DecodeInto<std::string>(state, form);
}
BENCHMARK_CAPTURE(DecodeString, sns_message, Form::AsSnsMessage);

void Encode(benchmark::State& state) {
  json::Value value;
  (void)json::DecodeText(Text(Form::Compact), value);
  // The output's size is known only once it is written, so the bytes are summed inside the loop.
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::Encode(value);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(Encode);

}  // namespace

BENCHMARK_MAIN();
