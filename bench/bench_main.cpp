// `make bench`: cold start, cold delivery, warm invocations, memory and size
// of the function, and micro-benchmarks of its pure work, in one table.
// Machines are shared and their speed drifts, so every figure is the median
// of repeated runs beside a floor measured in the same runs, interleaved
// with them. BENCH_QUICK=1 makes a short run with fewer repetitions.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/child.h"
#include "bench/micro.h"
#include "bench/report.h"
#include "bench/scenarios.h"

namespace {

using bench::Report;
using bench::Row;
using bench::Subject;
using bench::Summary;

// Repetitions of a full run, and of a quick one.
struct Counts {
  int coldRuns;
  int warmRuns;
  int warmInvocations;
  int warmup;  // invocations before the warm figures start
  int microRepetitions;
  double microMinSeconds;
};
constexpr Counts kFull{21, 5, 10'000, 200, 7, 0.2};
constexpr Counts kQuick{5, 2, 1'000, 50, 3, 0.05};

constexpr double kMiB = 1024.0 * 1024.0;
constexpr bench::Unit kMs{"ms", 2};
constexpr bench::Unit kUs{"µs", 2};
constexpr bench::Unit kMiBUnit{"MiB", 2};
constexpr bench::Unit kCount{"", 0};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The samples of each series, filled run by run.
using Series = std::map<std::string, std::vector<double>>;

Summary Of(const Series& series, const std::string& name) {
  return bench::Summarize(series.at(name));
}

std::optional<bool> AtMost(double value, double limit) {
  return value <= limit;
}

struct Package {
  std::optional<Subject> subject;  // absent: the package rows are skipped
  std::string why;                 // why they are
  double zipBytes = 0;
};

// The package unpacked as Lambda does it, at /var/task: the child sees the
// unpacked folder there.
Package UnpackPackage(const bench::Rig& rig, const std::string& zip) {
  Package package;
  struct stat info {};
  if (::stat(zip.c_str(), &info) != 0) {
    package.why = zip + " is absent (make package builds it)";
    return package;
  }
  package.zipBytes = static_cast<double>(info.st_size);
  const std::string task = rig.dir + "/task";
  bench::ChildPlan unzip{"/usr/bin/unzip", {"-q", "-o", zip, "-d", task}, {},
                         "/dev/null",      rig.dir + "/unzip.err",        {}};
  auto child = bench::Launch(unzip);
  if (!child || bench::Reap(*child, std::chrono::seconds(60)).status != 0) {
    package.why = "unzip of " + zip + " failed";
    return package;
  }
  package.subject =
      Subject{"packaged bootstrap", "/var/task/bootstrap", task, {"LAMBDA_TASK_ROOT=/var/task"}};
  return package;
}

struct Subjects {
  Subject function;
  Package package;
  Subject floorRuntime;
  Subject floorTls;
};

// An untimed delivery by each subject: checks the set-up end to end, warms
// the page cache, and gives the floor the card the function posts.
platform::Status Probe(bench::Rig& rig, Subjects& subjects, const std::string& delivered) {
  auto cold = bench::ColdDelivery(rig, subjects.function, delivered, 1);
  if (!cold) return std::unexpected(cold.error());
  const std::string cardFile = rig.dir + "/card.json";
  std::ofstream(cardFile, std::ios::binary) << cold->cards.front();
  subjects.floorTls.extraEnv.push_back("FLOOR_CARD_FILE=" + cardFile);
  if (auto floor = bench::ColdDelivery(rig, subjects.floorTls, delivered, 1); !floor) {
    return std::unexpected(floor.error());
  }
  if (subjects.package.subject) {
    auto packaged = bench::ColdDelivery(rig, *subjects.package.subject, delivered, 1);
    if (!packaged) {
      // The first line only: the rest is the child's log, too long for a table cell.
      const std::string& message = packaged.error().message;
      subjects.package.why = "the package does not run: " + message.substr(0, message.find('\n'));
      subjects.package.subject.reset();
    }
  }
  return {};
}

struct Payloads {
  std::string delivered;  // severity 8: reaches the threshold
  std::string dropped;    // severity 2: below it
};

// Appends a run's figure to its series; a failed run ends the measuring.
platform::Status Add(Series& series, const std::string& name, platform::Result<double> sample) {
  if (!sample) return std::unexpected(sample.error());
  series[name].push_back(*sample);
  return {};
}

platform::Status MeasureCold(bench::Rig& rig, const Subjects& s, const Payloads& p,
                             const Counts& counts, Series& series) {
  auto delivery = [&](const std::string& name, const Subject& subject, const std::string& payload,
                      int cards) -> platform::Status {
    auto cold = bench::ColdDelivery(rig, subject, payload, cards);
    if (!cold) return std::unexpected(cold.error());
    series[name + " wall"].push_back(cold->wallMs);
    series[name + " cpu"].push_back(cold->cpuMs);
    series[name + " rusage"].push_back(cold->rusageCpuMs);
    return {};
  };
  for (int run = 0; run < counts.coldRuns; ++run) {
    platform::Status done = Add(series, "start", bench::ColdStartMs(rig, s.function, p.delivered));
    if (done)
      done = Add(series, "start floor", bench::ColdStartMs(rig, s.floorRuntime, p.delivered));
    if (done && s.package.subject) {
      done = Add(series, "start package", bench::ColdStartMs(rig, *s.package.subject, p.delivered));
    }
    if (done) done = delivery("delivery", s.function, p.delivered, 1);
    if (done) done = delivery("delivery floor", s.floorTls, p.delivered, 1);
    if (done && s.package.subject) {
      done = delivery("delivery package", *s.package.subject, p.delivered, 1);
    }
    if (done) done = delivery("dropped", s.function, p.dropped, 0);
    if (done) done = delivery("dropped floor", s.floorRuntime, p.dropped, 0);
    if (!done) return done;
  }
  return {};
}

struct WarmExtras {
  std::vector<int> handshakes;
  Series wall;
  Series servers;
};

platform::Status MeasureWarm(bench::Rig& rig, const Subjects& s, const Payloads& p,
                             const Counts& counts, Series& series, WarmExtras& extras) {
  auto record = [&](const std::string& name, const Subject& subject, const std::string& payload,
                    bool delivered) -> platform::Status {
    auto warm =
        bench::Warm(rig, subject, payload, counts.warmInvocations, counts.warmup, delivered);
    if (!warm) return std::unexpected(warm.error());
    series[name].push_back(warm->cpuUs);
    series[name + " peak"].push_back(static_cast<double>(warm->peakKiB) * 1024 / kMiB);
    extras.wall[name].push_back(warm->wallUs);
    extras.servers[name].push_back(warm->serversCpuUs);
    if (delivered && subject.label != "F2") extras.handshakes.push_back(warm->handshakes);
    return {};
  };
  for (int run = 0; run < counts.warmRuns; ++run) {
    platform::Status done = record("warm dropped", s.function, p.dropped, false);
    if (done) done = record("warm floor", s.floorRuntime, p.dropped, false);
    if (done) done = record("warm delivered", s.function, p.delivered, true);
    if (done) done = record("warm tls floor", s.floorTls, p.delivered, true);
    // What Lambda runs: its libraries may differ from the build tree's.
    if (done && s.package.subject) {
      done = record("warm package", *s.package.subject, p.delivered, true);
    }
    if (!done) return done;
  }
  return {};
}

// What a figure is held to, and whether it holds.
struct Target {
  std::string text;
  std::optional<bool> pass;
};

Row Measured(std::string figure, bench::Unit unit, Summary value, Target target = {}) {
  return Row{std::move(figure),      unit,        value, std::nullopt, "", std::nullopt,
             std::move(target.text), target.pass, ""};
}

Row Skipped(std::string figure, std::string why) {
  return Row{std::move(figure), {}, std::nullopt, std::nullopt,     "",
             std::nullopt,      "", std::nullopt, "skipped: " + why};
}

// A figure beside its floor. Their runs were made in pairs, side by side, so
// the ratio is the median of the pairs' ratios: drift of the machine's speed
// between pairs does not skew it.
struct Compared {
  Summary value;
  Summary floor;
  Summary ratio;
};

Compared Compare(const Series& series, const std::string& name, const std::string& floorName) {
  const std::vector<double>& values = series.at(name);
  const std::vector<double>& floors = series.at(floorName);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < values.size() && i < floors.size(); ++i) {
    ratios.push_back(values[i] / floors[i]);
  }
  return Compared{bench::Summarize(values), bench::Summarize(floors), bench::Summarize(ratios)};
}

Row Versus(std::string figure, bench::Unit unit, const Compared& compared, std::string floorName,
           Target target = {}) {
  Row row = Measured(std::move(figure), unit, compared.value, std::move(target));
  row.floor = compared.floor;
  row.floorName = std::move(floorName);
  row.ratio = compared.ratio;
  return row;
}

Target WithinFloor(const Compared& compared, double times) {
  return {"≤ " + std::to_string(static_cast<int>(times)) + "× floor",
          AtMost(compared.ratio.median, times)};
}

Target AtMostMs(const Summary& value, double limit, const std::string& text) {
  return {text, AtMost(value.median, limit)};
}

void ColdRows(const Series& series, const Package& package, std::vector<Row>& rows) {
  Compared start = Compare(series, "start", "start floor");
  rows.push_back(Versus("Cold start: exec to first GET next, build/bootstrap", kMs, start, "F1",
                        WithinFloor(start, 2)));
  if (package.subject) {
    Compared packaged = Compare(series, "start package", "start floor");
    rows.push_back(Versus("Cold start: exec to first GET next, packaged bootstrap", kMs, packaged,
                          "F1", WithinFloor(packaged, 2)));
  } else {
    rows.push_back(Skipped("Cold start: packaged bootstrap", package.why));
  }
  auto delivery = [&](const std::string& name, const std::string& label,
                      const std::string& floorSeries, const std::string& floorName) {
    rows.push_back(Versus("Cold delivery wall: " + label, kMs,
                          Compare(series, name + " wall", floorSeries + " wall"), floorName));
    Compared cpu = Compare(series, name + " cpu", floorSeries + " cpu");
    Row cpuRow = Versus("Cold delivery CPU: " + label, kMs, cpu, floorName,
                        AtMostMs(cpu.value, 16, "≤ 16 ms (stretch 10)"));
    if (cpu.value.median <= 10) cpuRow.note = "stretch met";
    rows.push_back(cpuRow);
  };
  delivery("delivery", "severity 8, card posted", "delivery floor", "F2");
  if (package.subject) {
    delivery("delivery package", "severity 8, packaged bootstrap", "delivery floor", "F2");
  }
  delivery("dropped", "severity 2, below ALERT_LEVEL", "dropped floor", "F1");
}

void WarmRows(const Series& series, const WarmExtras& extras, const Counts& counts,
              const Package& package, std::vector<Row>& rows) {
  Compared dropped = Compare(series, "warm dropped", "warm floor");
  rows.push_back(Versus("Warm CPU per invocation: severity 2, dropped", kUs, dropped, "F1",
                        WithinFloor(dropped, 2)));
  auto delivered = [&](const std::string& name, const std::string& label) {
    Compared compared = Compare(series, name, "warm floor");
    rows.push_back(Versus("Warm CPU per invocation: severity 8, " + label, kUs, compared, "F1",
                          WithinFloor(compared, 3)));
    rows.push_back(Versus("Warm CPU per invocation: severity 8, " + label + ", vs. F2", kUs,
                          Compare(series, name, "warm tls floor"), "F2"));
  };
  delivered("warm delivered", "delivered");
  if (package.subject) delivered("warm package", "packaged bootstrap");
  std::vector<double> handshakes(extras.handshakes.begin(), extras.handshakes.end());
  Summary perProcess = bench::Summarize(handshakes);
  rows.push_back(Measured(
      "TLS handshakes per warm process (" + std::to_string(counts.warmInvocations) + " deliveries)",
      kCount, perProcess, {"1", perProcess.max == 1 && perProcess.min == 1}));
  auto peak = [&](const std::string& name, const std::string& label, const std::string& floorSeries,
                  const std::string& floorName) {
    Compared compared = Compare(series, name + " peak", floorSeries + " peak");
    rows.push_back(Versus("Peak RSS (VmHWM), warm run, " + label, kMiBUnit, compared, floorName,
                          AtMostMs(compared.value, 8, "≤ 8 MiB")));
  };
  peak("warm delivered", "delivered", "warm tls floor", "F2");
  if (package.subject)
    peak("warm package", "delivered, packaged bootstrap", "warm tls floor", "F2");
  peak("warm dropped", "dropped", "warm floor", "F1");
}

void SizeRow(const Package& package, std::vector<Row>& rows) {
  if (package.zipBytes == 0) {
    rows.push_back(Skipped("Size of function.zip", package.why));
    return;
  }
  double mib = package.zipBytes / kMiB;
  Summary size{mib, mib, mib};
  rows.push_back(Measured("Size of function.zip", kMiBUnit, size, AtMostMs(size, 4, "≤ 4 MiB")));
}

platform::Status MicroRows(const bench::MicroResults& micro, std::vector<Row>& rows) {
  for (const char* name : {"FloorCopyMessage", "Decode", "Assemble", "FloorCopyCard", "Encode",
                           "FloorFromChars", "ParseThreshold", "DecodeAssembleEncode"}) {
    if (!micro.contains(name)) {
      return platform::Fail("BenchError", std::string("no result for micro-benchmark ") + name);
    }
  }
  // Repetitions of the benchmarks are interleaved at random: the ratio of
  // medians is as fair as pairs would be.
  auto versus = [&](const std::string& figure, const std::string& name, const std::string& floor,
                    const std::string& floorName, Target target) {
    Row row = Measured(figure, kUs, micro.at(name), std::move(target));
    row.floor = micro.at(floor);
    row.floorName = floorName;
    rows.push_back(row);
  };
  versus("Micro: decode, ProcessJSON (6 KB finding)", "Decode", "FloorCopyMessage", "F3", {});
  versus("Micro: card assembly, ProcCard", "Assemble", "FloorCopyCard", "F4", {});
  versus("Micro: encode, EncodeJson", "Encode", "FloorCopyCard", "F4", {});
  versus("Micro: threshold, numtext::ParseFloat(\"4\")", "ParseThreshold", "FloorFromChars", "F5",
         {});
  const Summary& all = micro.at("DecodeAssembleEncode");
  versus("Micro: decode + assemble + encode", "DecodeAssembleEncode", "FloorCopyMessage", "F3",
         {"< 20 µs", all.median < 20});
  return {};
}

std::string Fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

std::vector<std::string> Legend(const Counts& counts, const Series& series,
                                const WarmExtras& extras) {
  auto line = [&](const std::string& name, const std::string& label) {
    return "  " + label + ": wall " + Fixed(bench::Summarize(extras.wall.at(name)).median, 1) +
           " µs, local servers' CPU " + Fixed(bench::Summarize(extras.servers.at(name)).median, 1) +
           " µs";
  };
  return {
      "Floors, measured in the same run and interleaved with the function's runs:",
      "  F1  static C client of the Runtime API alone: GET next and POST \"null\" on one "
      "kept-alive socket",
      "  F2  F1 plus one POST of the same card per invocation over TLS (OpenSSL, certificate "
      "verified) through the CONNECT proxy, connection kept alive",
      "  F3  copy of the 6 KB message; F4  copy of the card's JSON text; F5  std::from_chars "
      "of the same text",
      "Cold runs: " + std::to_string(counts.coldRuns) +
          " each; exec is stamped in the child right before execve, GET next and the response "
          "POST when their heads arrive. The CPU of a cold delivery is the child's CPU time (its "
          "process CPU clock, all threads) as its response arrives; wait4's user+sys, the child "
          "killed then, adds its exit's teardown: median " +
          Fixed(Of(series, "delivery rusage").median, 2) + " ms severity 8, " +
          Fixed(Of(series, "delivery floor rusage").median, 2) + " ms F2, " +
          Fixed(Of(series, "dropped rusage").median, 2) + " ms severity 2.",
      "Warm runs: " + std::to_string(counts.warmRuns) + " processes each serving " +
          std::to_string(counts.warmInvocations) +
          " invocations; CPU from the child's process CPU "
          "clock over all but the first " +
          std::to_string(counts.warmup) + ", peak RSS from VmHWM at the end.",
      "Per warm invocation, median (the local servers must not be the bottleneck):",
      line("warm dropped", "severity 2, dropped"),
      line("warm floor", "F1"),
      line("warm delivered", "severity 8, delivered"),
      line("warm tls floor", "F2"),
      extras.wall.contains("warm package") ? line("warm package", "packaged bootstrap, delivered")
                                           : "  (no package)",
      "Micro: Google Benchmark, CPU time, " + std::to_string(counts.microRepetitions) +
          " repetitions; card assembly's stdout line goes to /dev/null.",
  };
}

// Every run, then the table. The local servers and the temporary folder
// go when it returns, whether the runs succeeded or not.
platform::Result<Report> Measure(const Counts& counts) {
  auto rig = bench::MakeRig();
  if (!rig) return std::unexpected(rig.error());
  Subjects subjects{Subject{"build/bootstrap", BOOTSTRAP_PATH, "", {}},
                    UnpackPackage(**rig, ZIP_PATH), Subject{"F1", FLOOR_RUNTIME_PATH, "", {}},
                    Subject{"F2", FLOOR_TLS_PATH, "", {}}};
  const Payloads payloads{ReadFile(SOURCE_ROOT "/samples/ec2-bitcoin-dns.json"),
                          ReadFile(SOURCE_ROOT "/samples/ec2-port-probe.json")};
  Series series;
  WarmExtras extras;
  platform::Status done = Probe(**rig, subjects, payloads.delivered);
  if (done) {
    std::cerr << "bench: cold runs\n";
    done = MeasureCold(**rig, subjects, payloads, counts, series);
  }
  if (done) {
    std::cerr << "bench: warm runs\n";
    done = MeasureWarm(**rig, subjects, payloads, counts, series, extras);
  }
  if (!done) return std::unexpected(done.error());
  std::cerr << "bench: micro-benchmarks\n";
  auto micro =
      bench::RunMicro(MICRO_PATH, (*rig)->dir, counts.microRepetitions, counts.microMinSeconds);
  if (!micro) return std::unexpected(micro.error());

  Report report{
      "Function benchmarks: median, min and max of repeated runs; ×Floor: median of the ratios "
      "of runs made side by side with their floor",
      {},
      Legend(counts, series, extras)};
  ColdRows(series, subjects.package, report.rows);
  WarmRows(series, extras, counts, subjects.package, report.rows);
  SizeRow(subjects.package, report.rows);
  if (done = MicroRows(*micro, report.rows); !done) return std::unexpected(done.error());
  return report;
}

}  // namespace

int main() {
  const char* quick = std::getenv("BENCH_QUICK");
  const bool isQuick = quick != nullptr && std::string(quick) == "1";
  std::cerr << "bench: " << (isQuick ? "quick run" : "full run (BENCH_QUICK=1 for a short one)")
            << "\n";
  auto report = Measure(isQuick ? kQuick : kFull);
  if (!report) {
    std::cerr << "bench: " << report.error().message << "\n";
    return 1;
  }
  bench::Print(*report, std::cout);
  return 0;
}
