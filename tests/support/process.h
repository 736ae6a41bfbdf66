// Runs a program as a child process with an environment of the caller's
// choosing, capturing its standard output and standard error separately.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;      // the exit status; -1 when a signal ended the process
  int signal = 0;         // the signal that ended it; 0 when it exited
  bool timedOut = false;  // it outlived the timeout and was killed
  std::string out;        // all it wrote to standard output
  std::string err;        // all it wrote to standard error
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` (a path) with `args` after argv[0] and exactly the
  // environment `env` ("NAME=value" entries): nothing is inherited. Standard
  // input reads /dev/null. Throws std::system_error when it cannot start.
  static Process Start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();  // kills and reaps a process still running

  pid_t pid() const { return pid_; }
  // When the process was spawned: the zero point of start-up measurements.
  Clock::time_point started() const { return started_; }

  // Reads its output until it ends; kills it (SIGKILL) once `timeout` has
  // passed. Call once.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  Process(pid_t pid, int outFd, int errFd, Clock::time_point started)
      : pid_(pid), outFd_(outFd), errFd_(errFd), started_(started) {}

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  Clock::time_point started_;
};

// "NAME=value" entries from this process's environment for those of `names`
// that are set: for passing a few variables on explicitly.
std::vector<std::string> InheritedEnvironment(std::initializer_list<std::string_view> names);

}  // namespace testsupport
