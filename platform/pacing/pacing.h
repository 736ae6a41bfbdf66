// Pacing of posts to a destination that admits only so many in a sliding
// window of time (a chat bot's rate limits). The process keeps when each of
// its recent posts was answered; before a post it waits until one more fits
// every window, and after a refusal for rate it waits (as the refusal asks,
// or 1 s doubled for each further refusal in a row) and posts again. Every
// wait must leave room for the exchange before the caller's deadline; one
// that would not is not begun.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace pacing {

using Clock = std::chrono::steady_clock;

// At most `count` posts in any `span`.
struct Window {
  int count = 0;
  std::chrono::milliseconds span{0};
};

// "COUNT/SECONDS[,COUNT/SECONDS...]" (COUNT a whole number from 1, SECONDS
// a decimal number above 0, at most a day), or "off" in any letter case
// for no windows. Failure kind "ConfigError"; its message quotes `text`.
platform::Result<std::vector<Window>> ParseWindows(std::string_view text);

// "5 posts in 1 s".
std::string Describe(const Window& window);

// When the recent posts were answered, oldest first. A post is stamped when
// its answer arrived: the destination counted it no later than that.
struct History {
  std::deque<Clock::time_point> answered;
};

// This process's own posts, which every later post is paced against.
History& ProcessHistory();

// How long from `now` until one more post fits every window, and which
// window holds it back longest (none when nothing does).
struct Hold {
  Clock::duration wait{};
  const Window* window = nullptr;
};
Hold UntilOneMoreFits(const History& history, const std::vector<Window>& windows,
                      Clock::time_point now);

// One post, as its caller judged the answer.
struct Attempt {
  bool refusedForRate = false;
  std::chrono::seconds retryAfter{0};  // what the refusal asked for; 0: nothing
  std::string refusal;                 // how it was refused, for the log ("code 11232")
};

struct Limits {
  std::vector<Window> windows;  // none: posts are not paced, refusals still waited out
  Clock::time_point deadline;   // when the caller must be done
  Clock::duration room{};       // kept free before the deadline for the exchange itself
};

// What the waiting came to.
struct Pacing {
  Clock::duration waited{};     // in all, before the attempts
  std::string why;              // what it waited for, "" when it did not
  int attempts = 0;             // posts made
  Clock::duration unfitWait{};  // a wait that would not fit before the deadline; 0: none
  std::string unfitWhy;         // what that wait was for
};

// Posts through `attempt` once one more post fits every window, stamping
// each answer in `history` (refusals for rate excepted: they were not
// counted), and posts again after each refusal for rate while the deadline
// allows. A post that needs no wait is always made.
Pacing RunPaced(const Limits& limits, History& history, const std::function<Attempt()>& attempt);

// `epochMs` (milliseconds since the Unix epoch) on the steady clock.
Clock::time_point FromEpochMs(std::int64_t epochMs);

// "1.4 s".
std::string Seconds(Clock::duration duration);

}  // namespace pacing
