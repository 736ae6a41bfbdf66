// JSON writer: compact JSON text, strings escaped so the text is safe to embed
// in HTML (<, >, & and U+2028/U+2029 escaped) and always valid UTF-8 (bytes
// outside valid UTF-8 are written as \ufffd). It cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object.
  void Key(std::string_view key);
  void String(std::string_view text);
  void Bool(bool value);
  void Null();
  void Number(double value);  // shortest text that reads back as the same value
  void Integer(int64_t value);
  // Room for `bytes` of output, to spare reallocation when the size is known.
  void Reserve(size_t bytes);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();  // a comma before every value but the first in a container
  void Open(char bracket);
  void Close(char bracket);
  std::string out_;
  std::vector<bool> needComma_;  // per open container
  bool afterKey_ = false;
};

// Appends `text` to `out` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view text);

// Writes any generic value; object members in ascending byte order of keys.
// Iterative, so depth is not limited by the stack.
void Write(Writer& writer, const Value& value);

std::string Encode(const Value& value);

}  // namespace json
