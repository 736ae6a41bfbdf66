// Reading the process's environment variables. Inline, as the HTTPS module
// reads them too and links no library of the platform's.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace environment {

// The variable's value; empty where it is unset.
inline std::string Read(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

// The variable's value, or nullptr where it is unset or empty.
inline const char* NonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace environment
