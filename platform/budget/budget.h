// How an invocation spends the time it has before its deadline: the room
// kept for reporting its result, the share a preliminary request may take,
// when a step is begun at all, and how long each exchange may last.
//
// A step is begun only while what it typically takes still fits; once
// begun, an exchange keeps its own time limit, cut to the time left, so
// that no step of the invocation outlasts its deadline. Only the one
// request an invocation exists for is made whatever the time left.
#pragma once

#include <chrono>
#include <cstdint>

namespace budget {

using Clock = std::chrono::steady_clock;

// What one exchange over the internet typically takes, connection
// included: a post to a chat bot in another region answers in a few
// hundred milliseconds on a kept connection, and in about a second on a
// new one through a proxy (its round trips, the TLS handshake's among
// them). Not its limit (that stays its own), only what it needs to be
// worth beginning.
inline constexpr std::chrono::milliseconds kTypicalExchange{1'000};

// What one request to an AWS service in the function's own region
// typically takes: tens of milliseconds, a few hundred on a new
// connection.
inline constexpr std::chrono::milliseconds kTypicalServiceCall{500};

// The room kept before the deadline for reporting the result: a tenth of
// the time the invocation has at its start, and at most 3 s. The Runtime
// API is on the same host and takes the result in milliseconds; a fixed
// room of seconds would leave a short invocation nothing.
inline constexpr int kResultRoomShare = 10;
inline constexpr std::chrono::milliseconds kMaxResultRoom{3'000};

// The deadline for the invocation's own work: `deadlineMs` (milliseconds
// since the Unix epoch) less the room for its result.
std::int64_t WorkDeadlineMs(std::int64_t deadlineMs);

// Whether `need` still fits before `deadline` after a wait of `wait` from
// now.
bool Fits(Clock::time_point deadline, Clock::duration need, Clock::duration wait = {});

// The time limit of an exchange begun now: its own `limit`, cut to the
// time left before `deadline` (0 or less when none is left).
std::chrono::milliseconds CutToDeadline(std::chrono::milliseconds limit,
                                        Clock::time_point deadline);

// The time limit of an exchange made whatever the time left: the time
// left before `deadline`, but never less than `floor` (what the exchange
// needs to finish at all: its connection's limits) nor more than its own
// `limit`. A deadline already past bounds nothing (it cannot be the
// invocation's own: a clock out of step), and `limit` stands.
std::chrono::milliseconds MadeAnyway(std::chrono::milliseconds limit,
                                     std::chrono::milliseconds floor, Clock::time_point deadline);

// The deadline of a step that others must follow (the fetch of a
// secret before the post that needs it): half of what is left before
// `deadline`. A deadline already past bounds nothing, as for MadeAnyway:
// the step keeps its own limits (Clock::time_point::max()).
Clock::time_point Share(Clock::time_point deadline);

}  // namespace budget
