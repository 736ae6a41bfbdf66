#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace testsupport {
namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Appends what is available on `fd`; closes it at the end of the stream.
void Drain(int& fd, std::string& into) {
  char buffer[16384];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

// Reads both pipes until both end or `deadline` passes; false on the deadline.
bool ReadUntilClosed(int& outFd, int& errFd, ProcessResult& result,
                     Process::Clock::time_point deadline) {
  while (outFd >= 0 || errFd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Process::Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) ThrowErrno(errno, "poll");
    if (ready <= 0) continue;
    if (fds[0].revents != 0) Drain(outFd, result.out);
    if (fds[1].revents != 0) Drain(errFd, result.err);
  }
  return true;
}

void RecordStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Waits for the end of a process that has closed its output; false when it
// is still running at `deadline`.
bool ReapBefore(pid_t pid, ProcessResult& result, Process::Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      RecordStatus(status, result);
      return true;
    }
    if (done < 0 && errno != EINTR) ThrowErrno(errno, "waitpid");
    if (Process::Clock::now() >= deadline) return false;
    ::usleep(500);
  }
}

void KillAndReap(pid_t pid, ProcessResult& result) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno(errno, "waitpid");
  }
  RecordStatus(status, result);
}

}  // namespace

Process Process::Start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) ThrowErrno(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) ThrowErrno(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argvTexts{program};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = env;
  std::vector<char*> argv = NullTerminated(argvTexts);
  std::vector<char*> envp = NullTerminated(envTexts);
  pid_t pid = -1;
  Clock::time_point started = Clock::now();
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ThrowErrno(spawned, "spawn " + program);
  }
  return Process(pid, out[0], err[0], started);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), outFd_(other.outFd_), errFd_(other.errFd_), started_(other.started_) {
  other.pid_ = -1;
  other.outFd_ = other.errFd_ = -1;
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  Clock::time_point deadline = Clock::now() + timeout;
  if (!ReadUntilClosed(outFd_, errFd_, result, deadline) || !ReapBefore(pid_, result, deadline)) {
    result.timedOut = true;
    KillAndReap(pid_, result);
    // Whatever it wrote before it died is still worth showing.
    ReadUntilClosed(outFd_, errFd_, result, Clock::now() + std::chrono::seconds(2));
  }
  pid_ = -1;
  return result;
}

std::vector<std::string> InheritedEnvironment(std::initializer_list<std::string_view> names) {
  std::vector<std::string> entries;
  for (std::string_view name : names) {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) entries.push_back(key + "=" + value);
  }
  return entries;
}

}  // namespace testsupport
