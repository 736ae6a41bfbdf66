// Helpers shared by the fuzz targets: the properties they check are written
// here independently of the code under test, so a fault shared by the reader
// and the writer cannot hide itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace fuzzing {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run as a crash, so that libFuzzer keeps the input: a broken
// property is as much a finding as a memory fault.
[[noreturn]] void Broken(std::string_view property, std::string_view detail = {});

inline void Require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) Broken(property, detail);
}

// Sends standard output to /dev/null: card assembly prints a line or two per
// input, which would drown libFuzzer's own report.
void SilenceStandardOutput();

// Length of the well-formed UTF-8 sequence at text[at] (by the Unicode table
// of well-formed byte sequences), or 0 when that byte starts none.
size_t Utf8SequenceAt(std::string_view text, size_t at);

bool IsValidUtf8(std::string_view text);

// `text` with each byte that belongs to no well-formed sequence replaced by
// U+FFFD, one replacement per byte: what a writer that keeps its output
// valid UTF-8 must produce.
std::string WithReplacements(std::string_view text);

// A generic value as produced by decoding: every text and key valid UTF-8,
// every number finite, object members in strictly ascending byte order of
// their keys (so no key twice). Walks with an explicit stack.
bool IsWellFormedTree(const json::Value& value, std::string* why);

// Nesting depth of arrays and objects in a JSON-like text, counting only
// brackets outside strings: the deepest point reached.
size_t BracketDepth(std::string_view text);

}  // namespace fuzzing
