#include "lib/JsonHandle.h"

platform::Result<Event> ProcessJSON(std::string_view jsonStr) {
  Event event;
  if (auto decoded = json::DecodeText(jsonStr, event); !decoded) {
    return std::unexpected(decoded.error());
  }
  return event;
}
