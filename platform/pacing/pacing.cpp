#include "platform/pacing/pacing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>

#include "platform/numtext/number_text.h"

namespace pacing {
namespace {

constexpr int kMaxCount = 1'000'000;
constexpr std::int64_t kMaxSeconds = 86'400;

// The first refusal in a row is waited out for 1 s, each further one for
// twice as long as the one before; a refusal that names its wait is
// waited out for that long instead.
constexpr std::chrono::seconds kFirstBackoff{1};
constexpr int kMaxDoublings = 16;

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view TrimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "COUNT/SECONDS", where SECONDS is digits with an optional fraction.
std::optional<Window> ParseWindow(std::string_view text) {
  text = TrimSpaces(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view count = text.substr(0, slash);
  const std::string_view seconds = text.substr(slash + 1);
  const auto point = seconds.find('.');
  const bool secondsWellFormed =
      point == std::string_view::npos
          ? IsDigits(seconds)
          : IsDigits(seconds.substr(0, point)) && IsDigits(seconds.substr(point + 1));
  if (!IsDigits(count) || !secondsWellFormed) return std::nullopt;

  Window window;
  if (count.size() > 7) return std::nullopt;
  std::from_chars(count.data(), count.data() + count.size(), window.count);
  const auto value = numtext::ParseFloat(seconds);
  if (!value || *value > kMaxSeconds) return std::nullopt;
  window.span = std::chrono::milliseconds(std::llround(*value * 1000));
  if (window.count < 1 || window.count > kMaxCount || window.span.count() < 1) return std::nullopt;
  return window;
}

bool IsOff(std::string_view text) {
  return text.size() == 3 && (text[0] | 0x20) == 'o' && (text[1] | 0x20) == 'f' &&
         (text[2] | 0x20) == 'f';
}

// What the stamps can still matter for: a post older than every window no
// longer counts, and no window looks further back than its count.
void Prune(History& history, const std::vector<Window>& windows, Clock::time_point now) {
  std::chrono::milliseconds longest{0};
  std::size_t mostCounted = 0;
  for (const Window& window : windows) {
    longest = std::max(longest, window.span);
    mostCounted = std::max(mostCounted, static_cast<std::size_t>(window.count));
  }
  auto& answered = history.answered;
  while (!answered.empty() &&
         (answered.size() > mostCounted || answered.front() + longest <= now)) {
    answered.pop_front();
  }
}

std::chrono::seconds Backoff(int refusalsInARow, std::chrono::seconds asked) {
  // A day is beyond any deadline; a longer ask would only overflow the
  // clock's arithmetic.
  if (asked.count() > 0) return std::min(asked, std::chrono::seconds(kMaxSeconds));
  return kFirstBackoff * (1LL << std::min(refusalsInARow - 1, kMaxDoublings));
}

void AddReason(std::string& why, const std::string& reason) {
  if (reason.empty() || why.find(reason) != std::string::npos) return;
  if (!why.empty()) why += ", ";
  why += reason;
}

}  // namespace

platform::Result<std::vector<Window>> ParseWindows(std::string_view text) {
  if (IsOff(text)) return std::vector<Window>{};
  std::vector<Window> windows;
  for (std::string_view rest = text;;) {
    const auto comma = rest.find(',');
    const auto window = ParseWindow(rest.substr(0, comma));
    if (!window) {
      return platform::Fail("ConfigError", numtext::Quote(text) +
                                               " is not off or COUNT/SECONDS[,COUNT/SECONDS...]"
                                               " such as 5/1,100/60");
    }
    windows.push_back(*window);
    if (comma == std::string_view::npos) return windows;
    rest.remove_prefix(comma + 1);
  }
}

std::string Describe(const Window& window) {
  const double seconds = static_cast<double>(window.span.count()) / 1000;
  return std::to_string(window.count) + (window.count == 1 ? " post in " : " posts in ") +
         numtext::FormatPlain(seconds) + " s";
}

History& ProcessHistory() {
  static History history;
  return history;
}

Hold UntilOneMoreFits(const History& history, const std::vector<Window>& windows,
                      Clock::time_point now) {
  Hold hold;
  const auto& answered = history.answered;
  for (const Window& window : windows) {
    const auto count = static_cast<std::size_t>(window.count);
    if (answered.size() < count) continue;
    // One more fits once the count-th latest post has left the window.
    const Clock::duration wait = answered[answered.size() - count] + window.span - now;
    if (wait > hold.wait) hold = Hold{wait, &window};
  }
  return hold;
}

Pacing RunPaced(const Limits& limits, History& history, const std::function<Attempt()>& attempt) {
  Pacing pacing;
  int refusalsInARow = 0;
  Attempt last;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Hold hold = UntilOneMoreFits(history, limits.windows, now);
    Clock::duration wait = hold.wait;
    std::string reason = hold.window != nullptr ? Describe(*hold.window) : "";
    if (refusalsInARow > 0) {
      const Clock::duration backoff = Backoff(refusalsInARow, last.retryAfter);
      if (backoff >= wait) {
        wait = backoff;
        reason = "refused for rate: " + last.refusal;
      }
    }
    if (wait > Clock::duration::zero()) {
      if (now + wait + limits.room > limits.deadline) {
        pacing.unfitWait = wait;
        pacing.unfitWhy = reason;
        return pacing;
      }
      std::this_thread::sleep_until(now + wait);
      pacing.waited += wait;
      AddReason(pacing.why, reason);
    }
    last = attempt();
    ++pacing.attempts;
    if (!last.refusedForRate) {
      history.answered.push_back(Clock::now());
      Prune(history, limits.windows, Clock::now());
      return pacing;
    }
    ++refusalsInARow;
  }
}

Clock::time_point FromEpochMs(std::int64_t epochMs) {
  // Within about 30 years either way, so that the steady clock's
  // nanoseconds cannot overflow, whatever the deadline says.
  constexpr std::int64_t kFarthestMs = std::int64_t{1} << 40;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::int64_t leftMs = std::clamp(epochMs, nowMs - kFarthestMs, nowMs + kFarthestMs) - nowMs;
  return Clock::now() + std::chrono::milliseconds(leftMs);
}

std::string Seconds(Clock::duration duration) {
  const auto tenths = std::chrono::round<std::chrono::duration<std::int64_t, std::deci>>(duration);
  return std::to_string(tenths.count() / 10) + "." + std::to_string(tenths.count() % 10) + " s";
}

}  // namespace pacing
