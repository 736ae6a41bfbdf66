// Decoding of a parsed Document: strings, numbers, generic values and the
// field kinds that records are made of.
#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/json/bytes.h"
#include "platform/json/utf8.h"

namespace json {
namespace {

std::string_view KindName(Kind kind) {
  // In the order of the Kind enumerators.
  constexpr std::string_view kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view LexemeOf(Cursor value) {
  const Token& token = value.token();
  return value.doc->text.substr(token.begin, token.length);
}

// A piece of the input fit to quote in a message: short, so that a message
// never carries a huge chunk of the input.
std::string Excerpt(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// ---- strings ----

uint32_t HexValue(const char* hex) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = hex[i];
    const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

bool IsHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Resolves the \u escape at `p` (its backslash) into `out`, joined with a
// following low-surrogate escape when it is a high surrogate. Returns where
// the escape ended; `out` is moved past what was written.
const char* DecodeUnicodeEscape(const char* p, const char* end, char*& out) {
  uint32_t unit = HexValue(p + 2);
  p += 6;
  if (IsHighSurrogate(unit) && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    const uint32_t low = HexValue(p + 2);
    if (IsLowSurrogate(low)) {
      out = utf8::Encode(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
      return p + 6;
    }
  }
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) unit = 0xFFFD;  // unpaired
  out = utf8::Encode(unit, out);
  return p;
}

// Resolves the escape at `p` (a backslash; the parser has checked that a whole
// escape follows) into `out`, which it moves on. Every escape takes at least
// as many bytes as the UTF-8 it stands for.
const char* DecodeEscape(const char* p, const char* end, char*& out) {
  char c = p[1];
  switch (c) {
    case 'u':
      return DecodeUnicodeEscape(p, end, out);
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    default:  // the quote, backslash and solidus stand for themselves
      break;
  }
  *out++ = c;
  return p + 2;
}

// Decodes `lexeme` into `out` for as long as the result cannot outgrow the
// lexeme: up to the first byte that belongs to no valid UTF-8 sequence (its
// replacement takes three bytes). Returns where it stopped in the lexeme and
// moves `out` past what it wrote.
const char* DecodeShrinking(std::string_view lexeme, char*& out) {
  const char* p = lexeme.data();
  const char* const end = p + lexeme.size();
  while (p < end) {
    // Up to a backslash or a byte outside ASCII. The block copies stay
    // within the buffer: `out` never runs ahead of `p`.
    p = bytes::CopyUntilStop<bytes::Stops{}>(p, end, out);
    if (p == end) break;
    if (*p == '\\') {
      p = DecodeEscape(p, end, out);
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const size_t length = utf8::SequenceLength(bytes, bytes + (end - p));
    if (length == 0) break;
    std::memcpy(out, p, length);
    out += length;
    p += length;
  }
  return p;
}

// Appends the rest of a lexeme that holds bytes outside valid UTF-8; rare, so
// simple rather than fast.
void AppendDecoded(std::string& out, const char* p, const char* end) {
  while (p < end) {
    char buffer[4];
    char* written = buffer;
    if (*p == '\\') {
      p = DecodeEscape(p, end, written);
      out.append(buffer, written);
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const size_t length =
        static_cast<unsigned char>(*p) < 0x80 ? 1 : utf8::SequenceLength(bytes, bytes + (end - p));
    if (length == 0) {
      out += utf8::kReplacement;
      ++p;
    } else {
      out.append(p, length);
      p += length;
    }
  }
}

// Sets `out` to the string with its escapes resolved and every byte that
// belongs to no valid UTF-8 sequence replaced by U+FFFD.
void AssignString(Cursor text, std::string& out) {
  const std::string_view lexeme = LexemeOf(text);
  if (!text.token().escaped) {
    out.assign(lexeme);
    return;
  }
  const char* stopped = nullptr;
  out.resize_and_overwrite(lexeme.size(), [&](char* buffer, size_t) {
    char* written = buffer;
    stopped = DecodeShrinking(lexeme, written);
    return static_cast<size_t>(written - buffer);
  });
  AppendDecoded(out, stopped, lexeme.data() + lexeme.size());
}

// ---- numbers ----

// For a number that std::from_chars found out of range, and which is thus not
// zero: whether it is too large (rather than too small) for a double. The two
// cases lie hundreds of decimal orders apart, so the decimal position of the
// leading significant digit settles it.
bool TooLarge(std::string_view lexeme) {
  size_t i = lexeme[0] == '-' ? 1 : 0;
  const size_t integerStart = i;
  while (i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9') ++i;
  int64_t magnitude = static_cast<int64_t>(i - integerStart);
  if (lexeme[integerStart] == '0') {  // 0.000ddd: the zeros after the point count down
    magnitude = 0;
    if (i < lexeme.size() && lexeme[i] == '.') {
      for (++i; i < lexeme.size() && lexeme[i] == '0'; ++i) --magnitude;
    }
  }
  const size_t e = lexeme.find_first_of("eE", i);
  if (e == std::string_view::npos) return magnitude > 0;
  size_t digit = e + 1;
  const bool negative = lexeme[digit] == '-';
  if (lexeme[digit] == '-' || lexeme[digit] == '+') ++digit;
  constexpr int64_t kSaturated = int64_t{1} << 40;  // far past any double's range
  int64_t exponent = 0;
  for (; digit < lexeme.size() && exponent < kSaturated; ++digit) {
    exponent = exponent * 10 + (lexeme[digit] - '0');
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// ---- generic values ----

// Sets `slot` to a scalar value.
Status SetScalar(Value& slot, Cursor value) {
  auto& data = slot.data;
  switch (value.kind()) {
    case Kind::Bool:
      data.emplace<bool>(LexemeOf(value)[0] == 't');
      break;
    case Kind::Number: {
      Result<double> number = NumberOf(value);
      if (!number) return std::unexpected(std::move(number.error()));
      data.emplace<double>(*number);
      break;
    }
    case Kind::Text:
      AssignString(value, data.emplace<std::string>());
      break;
    default:
      break;
  }
  return {};
}

// A list or object of a generic value under construction.
struct Building {
  Value* slot;    // where the finished container goes
  uint32_t end;   // the tape index just after its last token
  bool isObject;  // members, else items
  std::vector<Value> items;
  std::vector<Member> members;
};

Building Start(Value* slot, const Token& container) {
  Building building{slot, container.next, container.kind == Kind::Object, {}, {}};
  if (building.isObject) {
    building.members.reserve(container.count);
  } else {
    building.items.reserve(container.count);
  }
  return building;
}

void Finish(Building& building) {
  if (building.isObject) {
    building.slot->data = MakeObject(std::move(building.members));
  } else {
    building.slot->data = MakeList(std::move(building.items));
  }
}

// The slot for the next value inside `parent`; for a member, `key` is the
// index of its key token.
Value* NextSlot(Building& parent, Cursor key) {
  if (!parent.isObject) return &parent.items.emplace_back();
  Member& member = parent.members.emplace_back();
  AssignString(key, member.key);
  return &member.value;
}

// ---- field kinds ----

// A map key as a step of a field path: map keys are arbitrary text, so only
// short printable ones are quoted.
std::string_view PathStepOf(std::string_view key) {
  constexpr size_t kMax = 64;
  const bool printable = key.size() <= kMax && std::all_of(key.begin(), key.end(), [](char c) {
                           return c >= 0x20 && c < 0x7F && c != '"';
                         });
  return printable ? key : "?";
}

}  // namespace

namespace detail {

std::string_view KeyOf(Cursor key, std::string& scratch) {
  if (!key.token().escaped) return LexemeOf(key);
  AssignString(key, scratch);
  return scratch;
}

platform::Error Within(platform::Error error, std::string_view step) {
  constexpr std::string_view kPath = " in field \"";
  std::string& message = error.message;
  const size_t at = message.rfind(kPath);
  if (at == std::string::npos) {
    message.append(kPath).append(step) += '"';
    return error;
  }
  const size_t pathStart = at + kPath.size();
  std::string prefix(step);
  if (message[pathStart] != '[') prefix += '.';
  message.insert(pathStart, prefix);
  return error;
}

platform::Error WithinElement(platform::Error error, size_t index) {
  std::string step = "[";
  step.append(std::to_string(index)) += ']';
  return Within(std::move(error), step);
}

// Against ASCII field keys, Unicode simple case folding adds only two matches
// to ASCII case: U+017F LATIN SMALL LETTER LONG S folds to 's' and U+212A
// KELVIN SIGN to 'k'; every other character outside ASCII folds to a
// character outside ASCII, so it matches no ASCII key.
bool EqualFold(std::string_view key, std::string_view fieldKey) {
  constexpr std::string_view kLongS = "\xC5\xBF";
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  size_t i = 0;
  for (char want : fieldKey) {
    if (i == key.size()) return false;
    char folded = lower(key[i]);
    size_t width = 1;
    if (static_cast<unsigned char>(key[i]) >= 0x80) {
      const std::string_view rest = key.substr(i);
      if (rest.starts_with(kLongS)) {
        folded = 's';
        width = kLongS.size();
      } else if (rest.starts_with(kKelvin)) {
        folded = 'k';
        width = kKelvin.size();
      } else {
        return false;
      }
    }
    if (folded != lower(want)) return false;
    i += width;
  }
  return i == key.size();
}

}  // namespace detail

std::string StringOf(Cursor text) {
  std::string out;
  if (text.kind() == Kind::Text) AssignString(text, out);
  return out;
}

Status KindMismatch(Cursor value, std::string_view expected) {
  return KindMismatch(value.kind(), expected);
}

Status KindMismatch(Kind actual, std::string_view expected) {
  return platform::Fail("TypeError", "cannot decode " + std::string(KindName(actual)) + " as " +
                                         std::string(expected));
}

Result<double> NumberOf(Cursor number) {
  if (number.kind() != Kind::Number) return std::unexpected(KindMismatch(number, "number").error());
  const std::string_view lexeme = LexemeOf(number);
  double value = 0;
  const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (error == std::errc{}) return value;
  if (error != std::errc::result_out_of_range) {
    throw std::logic_error("from_chars rejected the number lexeme " + Excerpt(lexeme));
  }
  if (TooLarge(lexeme)) {
    return platform::Fail("RangeError", "number " + Excerpt(lexeme) + " is out of range");
  }
  // Too small: the nearest double is zero (from_chars leaves `value` alone).
  return lexeme[0] == '-' ? -0.0 : 0.0;
}

// Builds the tree in one walk along the tape, in text order. The containers
// still open are kept in a list of their own rather than on the call stack,
// so depth costs no recursion. Every value is built where it stays: in the
// vector of the container that will hold it.
Result<Value> ValueOf(Cursor value) {
  const std::vector<Token>& tape = value.doc->tape;
  Value root;
  Value* slot = &root;
  std::vector<Building> open;
  for (uint32_t i = value.index;; ++i) {
    const Token& token = tape[i];
    if (token.kind == Kind::List || token.kind == Kind::Object) {
      open.push_back(Start(slot, token));
    } else if (Status set = SetScalar(*slot, Cursor{value.doc, i}); !set) {
      return std::unexpected(std::move(set.error()));
    }
    while (!open.empty() && open.back().end == i + 1) {
      Finish(open.back());
      open.pop_back();
    }
    if (open.empty()) return root;
    Building& parent = open.back();
    if (parent.isObject) ++i;  // the member's key
    slot = NextSlot(parent, Cursor{value.doc, i});
  }
}

int SelectField(std::string_view key, const std::string_view* fieldKeys, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (fieldKeys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (detail::MayEqualFold(key, fieldKeys[i]) && detail::EqualFold(key, fieldKeys[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// ---- field kinds ----

Status Decode(Cursor value, std::string& out) {
  if (value.kind() == Kind::Null) return {};
  if (value.kind() != Kind::Text) return KindMismatch(value, "string");
  AssignString(value, out);
  return {};
}

Status Decode(Cursor value, double& out) {
  if (value.kind() == Kind::Null) return {};
  Result<double> number = NumberOf(value);
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}

Status Decode(Cursor value, bool& out) {
  if (value.kind() == Kind::Null) return {};
  if (value.kind() != Kind::Bool) return KindMismatch(value, "boolean");
  out = LexemeOf(value)[0] == 't';
  return {};
}

// A null element stays an empty text, as Decode(std::string&) leaves it.
Status Decode(Cursor value, std::vector<std::string>& out) {
  return detail::DecodeList(value, out);
}

Status Decode(Cursor value, Object& out) {
  if (value.kind() == Kind::Null) {
    out = nullptr;
    return {};
  }
  if (value.kind() != Kind::Object) return KindMismatch(value, "object");
  Result<Value> built = ValueOf(value);
  if (!built) return std::unexpected(std::move(built.error()));
  out = std::move(std::get<Object>(built->data));
  return {};
}

Status Decode(Cursor value, Value& out) {
  Result<Value> built = ValueOf(value);
  if (!built) return std::unexpected(std::move(built.error()));
  out = std::move(*built);
  return {};
}

Status Decode(Cursor value, std::map<std::string, std::string>& out) {
  if (value.kind() == Kind::Null) return {};
  std::map<std::string, std::string> entries;
  Status status = ForEachMember(value, [&](std::string_view key, Cursor member) -> Status {
    std::string text;
    if (Status decoded = Decode(member, text); !decoded) {
      return std::unexpected(detail::Within(std::move(decoded.error()), PathStepOf(key)));
    }
    entries.insert_or_assign(std::string(key), std::move(text));
    return {};
  });
  if (!status) return status;
  out = std::move(entries);
  return {};
}

// ---- records from generic objects ----

Status Decode(const Value& value, std::string& out) {
  if (value.kind() == Kind::Null) return {};
  const std::string* text = value.text();
  if (text == nullptr) return KindMismatch(value.kind(), "string");
  out = *text;
  return {};
}

Status Decode(const Value& value, Value& out) {
  out = value;
  return {};
}

std::optional<Document> ParseObject(std::string_view text) {
  auto doc = Parse(text);
  if (!doc || doc->tape.empty() || doc->tape[0].kind != Kind::Object) return std::nullopt;
  return std::move(*doc);
}

std::optional<Cursor> MemberAt(Cursor object, std::span<const std::string_view> path) {
  std::optional<Cursor> found;
  if (path.empty() || object.kind() != Kind::Object) return found;
  (void)ForEachMember(object, [&](std::string_view key, Cursor value) -> Status {
    if (key == path.front()) found = value;
    return {};
  });
  if (!found || path.size() == 1) return found;
  return MemberAt(*found, path.subspan(1));
}

}  // namespace json
