#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>

#include "platform/json/bytes.h"
#include "platform/json/utf8.h"

namespace json {
namespace {

// How each ASCII character is written inside a string; empty: unchanged.
constexpr std::array<std::string_view, 0x80> kAsciiEscapes = [] {
  std::array<std::string_view, 0x80> table{};
  constexpr std::string_view kControls[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 0x20; ++c) table[c] = kControls[c];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  // Escaped so that the text can sit inside HTML <script> unharmed.
  table['<'] = "\\u003c";
  table['>'] = "\\u003e";
  table['&'] = "\\u0026";
  return table;
}();

// The bytes that are not written unchanged: those escaped and those outside
// ASCII, which are checked for valid UTF-8.
constexpr bytes::Stops kEscaped{.quote = true, .controls = true, .html = true};

// Writes the character outside ASCII that starts at `p`; returns its end.
// Line and paragraph separators are escaped because JavaScript does not allow
// them raw in string literals.
const char* AppendNonAscii(std::string& out, const char* p, const char* end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  const size_t length = utf8::SequenceLength(bytes, bytes + (end - p));
  if (length == 0) {
    out += "\\ufffd";
    return p + 1;
  }
  if (length == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80 && (bytes[2] & 0xFE) == 0xA8) {
    out += bytes[2] == 0xA8 ? "\\u2028" : "\\u2029";
  } else {
    out.append(p, length);
  }
  return p + length;
}

template <class T>
void AppendNumber(std::string& out, T value) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const std::less<const char*> before;
  if (!text.empty() && !before(text.data(), out.data()) &&
      before(text.data(), out.data() + out.capacity())) {
    // Part of `out` itself, which growing `out` would move: quote a copy.
    AppendQuoted(out, std::string(text));
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    p = bytes::FindStop<kEscaped>(p, end);
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out += kAsciiEscapes[c];
      ++p;
    } else {
      p = AppendNonAscii(out, p, end);
    }
  }
  out += '"';
}

void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_.empty()) return;
  if (needComma_.back()) {
    out_ += ',';
  } else {
    needComma_.back() = true;
  }
}

void Writer::Open(char bracket) {
  Separate();
  out_ += bracket;
  needComma_.push_back(false);
}

void Writer::Close(char bracket) {
  needComma_.pop_back();
  out_ += bracket;
}

void Writer::BeginObject() {
  Open('{');
}
void Writer::EndObject() {
  Close('}');
}
void Writer::BeginArray() {
  Open('[');
}
void Writer::EndArray() {
  Close(']');
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view text) {
  Separate();
  AppendQuoted(out_, text);
}

void Writer::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Number(double value) {
  Separate();
  // JSON has no infinities or NaN; the reader never produces them.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  AppendNumber(out_, value);
}

void Writer::Integer(int64_t value) {
  Separate();
  AppendNumber(out_, value);
}

void Writer::Reserve(size_t bytes) {
  out_.reserve(bytes);
}

namespace {

// An open list or object of a generic value, and how far it is written.
struct Frame {
  const ListNode* list;
  const ObjectNode* object;
  size_t next;
};

// Writes a scalar, or opens a container and returns its frame.
bool WriteOrOpen(Writer& writer, const Value& value, Frame& opened) {
  switch (value.kind()) {
    case Kind::Null:
      writer.Null();
      return false;
    case Kind::Bool:
      writer.Bool(*value.boolean());
      return false;
    case Kind::Number:
      writer.Number(*value.number());
      return false;
    case Kind::Text:
      writer.String(*value.text());
      return false;
    case Kind::List:
      if (!*value.list()) break;
      writer.BeginArray();
      opened = Frame{value.list()->get(), nullptr, 0};
      return true;
    case Kind::Object:
      if (!*value.object()) break;
      writer.BeginObject();
      opened = Frame{nullptr, value.object()->get(), 0};
      return true;
  }
  writer.Null();  // no list or object at all
  return false;
}

// The next value of an open container (after writing its key), or nullptr
// when the container is complete.
const Value* NextOf(Writer& writer, Frame& frame) {
  if (frame.list) {
    return frame.next < frame.list->items.size() ? &frame.list->items[frame.next++] : nullptr;
  }
  if (frame.next == frame.object->members.size()) return nullptr;
  const Member& member = frame.object->members[frame.next++];
  writer.Key(member.key);
  return &member.value;
}

}  // namespace

void Write(Writer& writer, const Value& value) {
  std::vector<Frame> open;
  Frame opened{};
  if (!WriteOrOpen(writer, value, opened)) return;
  open.push_back(opened);
  while (!open.empty()) {
    Frame& frame = open.back();
    const Value* next = NextOf(writer, frame);
    if (next == nullptr) {
      if (frame.list) {
        writer.EndArray();
      } else {
        writer.EndObject();
      }
      open.pop_back();
    } else if (WriteOrOpen(writer, *next, opened)) {
      open.push_back(opened);
    }
  }
}

std::string Encode(const Value& value) {
  Writer writer;
  writer.Reserve(256);
  Write(writer, value);
  return writer.Take();
}

}  // namespace json
