// The JSON reader against an independent, well-kept parser (nlohmann/json)
// on the texts where their rules agree: both accept or both reject, and
// accepted texts give the same tree (kinds, strings byte for byte, numbers
// as doubles, keys, and the later of two equal keys). The writer joins in:
// the tree written back reads as the same tree in both parsers.
//
// Left out, because the two sets of rules differ on purpose: bytes outside
// valid UTF-8 and unpaired surrogate escapes (replaced by U+FFFD here,
// refused there), a leading byte order mark (refused here, skipped there),
// a NUL byte (an error here, the end of the text there), and nesting deeper
// than this reader's limit (none there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

using fuzzing::Require;
using Theirs = nlohmann::json;

// The value of the \uXXXX escape at text[at], or -1 when there is none.
long EscapeAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Every backslash is taken as the start of an escape: outside strings one
// makes both parsers refuse the text anyway.
bool HasUnpairedSurrogateEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = EscapeAt(text, i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = EscapeAt(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 6;
    }
    ++i;  // past the escaped character
  }
  return false;
}

bool Comparable(std::string_view text) {
  return fuzzing::IsValidUtf8(text) && !text.starts_with("\xEF\xBB\xBF") &&
         text.find('\0') == std::string_view::npos && !HasUnpairedSurrogateEscape(text) &&
         fuzzing::BracketDepth(text) <= json::kMaxDepth;
}

// Empty when the trees agree, else the path where they first differ.
std::string Difference(const json::Value& ours, const Theirs& theirs, const std::string& path) {
  switch (ours.kind()) {
    case json::Kind::Null:
      return theirs.is_null() ? "" : path;
    case json::Kind::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == *ours.boolean() ? "" : path;
    case json::Kind::Number:
      // Theirs keeps integers as integers; converted, one rounds to the same
      // nearest double as its decimal text does.
      return theirs.is_number() && theirs.get<double>() == *ours.number() ? "" : path;
    case json::Kind::Text:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == *ours.text() ? "" : path;
    case json::Kind::List: {
      const auto& items = (*ours.list())->items;
      if (!theirs.is_array() || theirs.size() != items.size()) return path;
      for (size_t i = 0; i < items.size(); ++i) {
        std::string d = Difference(items[i], theirs[i], path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case json::Kind::Object: {
      if (*ours.object() == nullptr) return theirs.is_null() ? "" : path;
      const auto& members = (*ours.object())->members;
      if (!theirs.is_object() || theirs.size() != members.size()) return path;
      size_t i = 0;
      for (const auto& [key, value] : theirs.items()) {  // both in ascending byte order
        if (members[i].key != key) return path + "{" + key + "}";
        std::string d = Difference(members[i].value, value, path + "." + key);
        if (!d.empty()) return d;
        ++i;
      }
      return "";
    }
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  if (!Comparable(text)) return -1;  // kept out of the corpus

  json::Value ours;
  const bool weAccept = json::DecodeText(text, ours).has_value();
  const Theirs theirs = Theirs::parse(text, nullptr, /*allow_exceptions=*/false);
  Require(weAccept == !theirs.is_discarded(),
          weAccept ? "accepted only by this reader" : "accepted only by the reference", text);
  if (!weAccept) return 0;
  std::string where = Difference(ours, theirs, "$");
  Require(where.empty(), "same tree in both", where);

  const std::string written = json::Encode(ours);
  json::Value again;
  Require(json::DecodeText(written, again).has_value(), "written tree reads back", written);
  where = Difference(again, theirs, "$");
  Require(where.empty(), "written tree reads back the same", where);
  const Theirs theirsAgain = Theirs::parse(written, nullptr, /*allow_exceptions=*/false);
  Require(!theirsAgain.is_discarded(), "the reference reads the written tree", written);
  // Against our tree, not theirs: an integer beyond 2^53 is written as the
  // double it became, which theirs then holds as a different integer.
  where = Difference(ours, theirsAgain, "$");
  Require(where.empty(), "the reference reads the written tree the same", where);
  return 0;
}
