#include "bench/micro.h"

#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench/child.h"

namespace bench {
namespace {

constexpr std::chrono::milliseconds kMicroTimeout{300'000};

double ToMicroseconds(double time, const std::string& unit) {
  if (unit == "ns") return time / 1e3;
  if (unit == "ms") return time * 1e3;
  if (unit == "s") return time * 1e6;
  return time;  // "us"
}

}  // namespace

platform::Result<MicroResults> RunMicro(const std::string& program, const std::string& dir,
                                        int repetitions, double minSeconds) {
  const std::string report = dir + "/micro.json";
  // Card assembly prints a line per call: standard output goes to /dev/null
  // and the report to a file of its own.
  ChildPlan plan{program,
                 {"--benchmark_repetitions=" + std::to_string(repetitions),
                  "--benchmark_min_time=" + std::to_string(minSeconds),
                  "--benchmark_enable_random_interleaving=true", "--benchmark_out=" + report,
                  "--benchmark_out_format=json"},
                 {"TZ=UTC"},
                 "/dev/null",
                 dir + "/micro.err",
                 {}};
  auto child = Launch(plan);
  if (!child) return std::unexpected(child.error());
  Ended ended = Reap(*child, kMicroTimeout);
  if (ended.timedOut || !WIFEXITED(ended.status) || WEXITSTATUS(ended.status) != 0) {
    return platform::Fail("BenchError", program + " failed; see " + plan.errFile);
  }
  std::ifstream in(report);
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("benchmarks")) {
    return platform::Fail("BenchError", report + " is not a benchmark report");
  }
  std::map<std::string, std::vector<double>> samples;
  for (const auto& run : parsed["benchmarks"]) {
    if (run.value("run_type", "") != "iteration" || run.contains("error_occurred")) continue;
    samples[run.value("run_name", "")].push_back(
        ToMicroseconds(run.value("cpu_time", 0.0), run.value("time_unit", "ns")));
  }
  MicroResults results;
  for (auto& [name, times] : samples) results[name] = Summarize(std::move(times));
  return results;
}

}  // namespace bench
