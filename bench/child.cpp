#include "bench/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// What the child tells the parent through a close-on-exec pipe: the time
// right before its execve, or why it got no further than `stage`.
struct ChildNote {
  std::int64_t execNs = 0;  // CLOCK_MONOTONIC, which steady_clock reads too
  int error = 0;
  const char* stage = nullptr;  // a literal; only meaningful in the same image
};

// Everything between fork and execve must be async-signal-safe: the parent
// has threads, and the child holds only the copy of one of them.
[[noreturn]] void Fail(int note, const char* stage) {
  ChildNote failure{0, errno, stage};
  (void)!::write(note, &failure, sizeof failure);
  ::_exit(127);
}

void Redirect(int note, const char* path, int flags, int fd) {
  int opened = ::open(path, flags | O_CLOEXEC, 0644);
  if (opened < 0 || ::dup2(opened, fd) < 0) Fail(note, "open");
  ::close(opened);
}

// A package's bootstrap names /var/task/lib's loader as its interpreter and
// finds its module through /proc/self/exe: chrooted into `root`, it sees
// its own folder there, /proc, and none of the host's files.
void EnterRoot(int note, const char* root, const char* proc) {
  if (::unshare(CLONE_NEWNS) != 0) Fail(note, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail(note, "mount /");
  if (::mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    Fail(note, "mount /proc");
  }
  if (::chroot(root) != 0) Fail(note, "chroot");
  if (::chdir("/") != 0) Fail(note, "chdir /");
}

[[noreturn]] void BecomeChild(int note, const ChildPlan& plan, const std::string& proc,
                              char* const* argv, char* const* envp) {
  Redirect(note, "/dev/null", O_RDONLY, STDIN_FILENO);
  Redirect(note, plan.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
  Redirect(note, plan.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
  if (!plan.root.empty()) EnterRoot(note, plan.root.c_str(), proc.c_str());
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  ChildNote started{now.tv_sec * 1'000'000'000LL + now.tv_nsec, 0, nullptr};
  (void)!::write(note, &started, sizeof started);
  ::execve(argv[0], argv, envp);
  Fail(note, "execve");
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool ReadNote(int fd, ChildNote& note) {
  ssize_t got;
  do {
    got = ::read(fd, &note, sizeof note);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof note);
}

platform::Error ChildFailure(const ChildPlan& plan, const ChildNote& note) {
  return platform::Error{"LaunchError",
                         plan.program + ": " + note.stage + ": " + std::strerror(note.error)};
}

}  // namespace

double Ended::CpuMs() const {
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

platform::Result<Child> Launch(const ChildPlan& plan) {
  std::vector<std::string> args = {plan.program};
  args.insert(args.end(), plan.args.begin(), plan.args.end());
  std::vector<std::string> env = plan.env;
  std::vector<char*> argv = NullTerminated(args);
  std::vector<char*> envp = NullTerminated(env);
  const std::string proc = plan.root + "/proc";  // made here: the child must not allocate
  int note[2];
  if (::pipe2(note, O_CLOEXEC) != 0) return platform::Fail("LaunchError", "pipe2 failed");
  pid_t pid = ::fork();
  if (pid == 0) BecomeChild(note[1], plan, proc, argv.data(), envp.data());
  ::close(note[1]);
  if (pid < 0) {
    ::close(note[0]);
    return platform::Fail("LaunchError", "fork failed");
  }
  ChildNote first;
  ChildNote second;
  bool started = ReadNote(note[0], first) && first.stage == nullptr;
  bool execFailed = started && ReadNote(note[0], second);  // nothing comes after a good exec
  ::close(note[0]);
  if (!started || execFailed) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(ChildFailure(plan, started ? second : first));
  }
  return Child{pid, Clock::time_point(std::chrono::nanoseconds(first.execNs))};
}

Ended Reap(const Child& child, std::chrono::milliseconds timeout) {
  Ended ended;
  Clock::time_point deadline = Clock::now() + timeout;
  // Waits on a pidfd where there is one, so that this process does not wake
  // up every millisecond beside the child it measures.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  while (::wait4(child.pid, &ended.status, WNOHANG, &ended.usage) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ended.timedOut = true;
      ::kill(child.pid, SIGKILL);
      ::wait4(child.pid, &ended.status, 0, &ended.usage);
      break;
    }
    if (pidfd >= 0) {
      pollfd exited{pidfd, POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

std::optional<std::int64_t> CpuNanos(pid_t pid) {
  // The process's CPU-time clock sums all its threads, those that have
  // ended too, to the nanosecond (/proc/PID/schedstat has one thread only).
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return std::nullopt;
  }
  return used.tv_sec * 1'000'000'000LL + used.tv_nsec;
}

namespace {

// A "Name:   1234 kB" line of /proc/PID/status, in KiB.
std::optional<std::int64_t> StatusKiB(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream value(line.substr(name.size()));
    std::int64_t kib = 0;
    if (value >> kib) return kib;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> PeakResidentKiB(pid_t pid) {
  return StatusKiB(pid, "VmHWM:");
}

std::optional<std::int64_t> ResidentKiB(pid_t pid) {
  return StatusKiB(pid, "VmRSS:");
}

}  // namespace bench
