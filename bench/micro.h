// Runs the Google Benchmark binary of the handler's pure work and folds its
// repetitions into summaries per benchmark.
#pragma once

#include <map>
#include <string>

#include "bench/report.h"
#include "platform/error/error.h"

namespace bench {

// Per benchmark name, the CPU time of its repetitions in µs.
using MicroResults = std::map<std::string, Summary>;

platform::Result<MicroResults> RunMicro(const std::string& program, const std::string& dir,
                                        int repetitions, double minSeconds);

}  // namespace bench
