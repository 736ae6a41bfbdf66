// Error values: what an operation that can fail returns instead of throwing.
// Exceptions are kept for faults (broken invariants), which end the process.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// A failure with a human-readable message. `kind` is the short name of the
// failure's category (for example "SyntaxError"); the Lambda runtime client
// reports it as the error's type.
struct Error {
  std::string kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Success carries nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(kind), std::move(message)});
}

}  // namespace platform
