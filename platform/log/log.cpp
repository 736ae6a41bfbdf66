#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace logging {
namespace {

// Writes all of `text`, retrying short writes, so a line is never split by
// us; errors are ignored (there is nowhere left to report them).
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendPrefix(std::string& line) {
  time_t now = ::time(nullptr);
  struct tm local{};
  (void)::localtime_r(&now, &local);  // cannot fail for the present time
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (n > 0) line.append(buf, static_cast<size_t>(n));
}

}  // namespace

void Log(std::string_view message) {
  // The process-wide logger: one lock so concurrent lines never interleave.
  static std::mutex lock;
  std::string line;
  line.reserve(message.size() + 24);
  AppendPrefix(line);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard guard(lock);
  WriteAll(STDERR_FILENO, line);
}

void Print(std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line.push_back(' ');
    line.append(part);
    first = false;
  }
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace logging
