// Starting the function (or a floor) as a measured child process: the time
// of its exec, its CPU time while it runs and when it is gone, its peak
// resident memory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace bench {

struct ChildPlan {
  std::string program;
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // "NAME=value": the whole environment
  std::string outFile;            // standard output and error go to these files
  std::string errFile;
  // When set, the child runs chrooted into this folder, in a mount
  // namespace of its own with /proc mounted: an empty root as Lambda's
  // (tests/support/lambda_root.h), with the package at /var/task.
  std::string root;
};

struct Child {
  pid_t pid = -1;
  // Read right before the child's execve, on the same clock the servers
  // stamp requests with: the zero point of start-up times.
  std::chrono::steady_clock::time_point execAt;
};

struct Ended {
  int status = 0;  // as from wait4
  rusage usage{};
  bool timedOut = false;
  double CpuMs() const;  // user + system
};

// Forks and execs `plan`; fails when the child could not exec (then it has
// already been reaped).
platform::Result<Child> Launch(const ChildPlan& plan);

// Waits for the child to end, killing it once `timeout` has passed.
Ended Reap(const Child& child, std::chrono::milliseconds timeout);

// CPU time the process has spent so far (user + system, all threads, in
// nanoseconds), and its peak resident set (VmHWM) in KiB.
std::optional<std::int64_t> CpuNanos(pid_t pid);
std::optional<std::int64_t> PeakResidentKiB(pid_t pid);
// Its resident set now (VmRSS), in KiB.
std::optional<std::int64_t> ResidentKiB(pid_t pid);

}  // namespace bench
