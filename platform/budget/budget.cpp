#include "platform/budget/budget.h"

#include <algorithm>

namespace budget {

std::int64_t WorkDeadlineMs(std::int64_t deadlineMs) {
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t room =
      std::clamp<std::int64_t>((deadlineMs - nowMs) / kResultRoomShare, 0, kMaxResultRoom.count());
  return deadlineMs - room;
}

bool Fits(Clock::time_point deadline, Clock::duration need, Clock::duration wait) {
  // As a difference, so that a far deadline cannot overflow the clock.
  return deadline - Clock::now() >= wait + need;
}

std::chrono::milliseconds CutToDeadline(std::chrono::milliseconds limit,
                                        Clock::time_point deadline) {
  return std::min(limit,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::chrono::milliseconds MadeAnyway(std::chrono::milliseconds limit,
                                     std::chrono::milliseconds floor, Clock::time_point deadline) {
  const auto left = CutToDeadline(limit, deadline);
  if (left.count() <= 0) return limit;
  return std::max(left, std::min(floor, limit));
}

Clock::time_point Share(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return Clock::time_point::max();
  return now + (deadline - now) / 2;
}

}  // namespace budget
