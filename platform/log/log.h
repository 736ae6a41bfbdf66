// The two output channels: diagnostic lines on standard output and log lines
// on standard error. Each line reaches its file descriptor with one write as
// soon as it is made: Lambda freezes the process between invocations and only
// what was written is collected.
#pragma once

#include <initializer_list>
#include <string_view>

namespace logging {

// Standard error: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a
// newline unless the message ends in one. Written whole under a lock.
void Log(std::string_view message);

// Standard output: the parts joined by single spaces and a newline.
void Print(std::initializer_list<std::string_view> parts);

}  // namespace logging
