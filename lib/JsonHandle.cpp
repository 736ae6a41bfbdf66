#include "lib/JsonHandle.h"

platform::Result<Event> ProcessJSON(std::string_view jsonStr) {
  auto document = json::Parse(jsonStr);
  if (!document) return std::unexpected(document.error());
  return ProcessJSON(*document);
}

platform::Result<Event> ProcessJSON(const json::Document& document) {
  Event event;
  if (auto decoded = Decode(json::Cursor{&document, 0}, event); !decoded) {
    return std::unexpected(decoded.error());
  }
  return event;
}
