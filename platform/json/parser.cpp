// The validating parser: turns JSON text into the token tape of a Document.
//
// One pass, no recursion. Open containers form a chain through the tape: while
// a container is open its Token::next holds the index of the container that
// encloses it, and closing it replaces that with the index after its last
// token. So the parser needs no stack of its own and allocates only the tape.
//
// The scanning functions take the current position and return the position
// after what they scanned, or nullptr after recording a failure in the
// Scanner: the hot path then carries no error objects around.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/json/bytes.h"
#include "platform/json/reader.h"

namespace json {
namespace {

constexpr uint32_t kNoContainer = std::numeric_limits<uint32_t>::max();

struct Scanner {
  const char* begin;
  const char* end;
  std::vector<Token>& tape;
  std::string failure;  // what is wrong, with where; empty while all is well
};

uint32_t OffsetOf(const Scanner& s, const char* p) {
  return static_cast<uint32_t>(p - s.begin);
}

// How a byte is named in a message: printable ASCII as itself, anything else
// by its code, so that messages never carry raw control bytes or broken UTF-8.
std::string Describe(unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  const std::string code = {kHex[c >> 4], kHex[c & 0xF]};
  if (c < 0x80) return "control character U+00" + code;
  return "byte 0x" + code;
}

[[gnu::cold]] const char* Fail(Scanner& s, const char* p, std::string message) {
  s.failure = std::move(message) + " at offset " + std::to_string(OffsetOf(s, p));
  return nullptr;
}

// The byte at `p` (or the end of the text) does not fit the grammar there.
[[gnu::cold]] const char* Invalid(Scanner& s, const char* p, std::string_view context) {
  if (p == s.end) return Fail(s, p, "unexpected end of JSON input");
  return Fail(s, p,
              "invalid " + Describe(static_cast<unsigned char>(*p)) + " " + std::string(context));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

const char* SkipSpace(const Scanner& s, const char* p) {
  // Compact text has no whitespace: one comparison rejects most bytes.
  while (p < s.end && static_cast<unsigned char>(*p) <= ' ' && IsSpace(*p)) ++p;
  return p;
}

// True when the text continues at `p` with `c`.
bool At(const Scanner& s, const char* p, char c) {
  return p < s.end && *p == c;
}

[[gnu::always_inline]] inline void Push(Scanner& s, Kind kind, const char* lexeme,
                                        const char* lexemeEnd, bool escaped = false) {
  const auto index = static_cast<uint32_t>(s.tape.size());
  s.tape.push_back(Token{kind, escaped, OffsetOf(s, lexeme),
                         static_cast<uint32_t>(lexemeEnd - lexeme), index + 1, 0});
}

// ---- strings ----

// The bytes that end a plain run inside a string: a quote, a backslash, a
// control character or a byte outside ASCII.
constexpr bytes::Stops kStringStops{.quote = true, .controls = true, .html = false};

// `p` is at a backslash inside a string.
const char* ScanEscape(Scanner& s, const char* p) {
  ++p;
  if (p == s.end) return Invalid(s, p, "");
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 1;
    case 'u':
      ++p;
      for (int i = 0; i < 4; ++i, ++p) {
        if (p == s.end || !IsHexDigit(*p)) return Invalid(s, p, "in \\u hexadecimal escape");
      }
      return p;
    default:
      return Invalid(s, p, "in string escape code");
  }
}

// `p` is at the opening quote. Bytes outside ASCII are not checked here: those
// that form no valid UTF-8 are replaced when the string is decoded.
[[gnu::always_inline]] inline const char* ScanString(Scanner& s, const char* p) {
  const char* const lexeme = ++p;
  bool escaped = false;
  for (;;) {
    p = bytes::FindStop<kStringStops>(p, s.end);
    if (p == s.end) return Invalid(s, p, "");
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c >= 0x80) {
      escaped = true;
      ++p;
    } else if (c == '\\') {
      escaped = true;
      if (p = ScanEscape(s, p); p == nullptr) return nullptr;
    } else {
      return Invalid(s, p, "in string literal");
    }
  }
  Push(s, Kind::Text, lexeme, p, escaped);
  return p + 1;  // past the closing quote, which is not part of the lexeme
}

// ---- numbers and literals ----

const char* SkipDigits(const Scanner& s, const char* p) {
  while (p < s.end && IsDigit(*p)) ++p;
  return p;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; stops at the first byte
// that cannot continue the number, which the caller then judges.
const char* ScanNumber(Scanner& s, const char* p) {
  const char* const lexeme = p;
  if (*p == '-') ++p;
  if (At(s, p, '0')) {
    ++p;
  } else if (p < s.end && IsDigit(*p)) {
    p = SkipDigits(s, p);
  } else {
    return Invalid(s, p, "in numeric literal");
  }
  if (At(s, p, '.')) {
    ++p;
    if (p == s.end || !IsDigit(*p)) return Invalid(s, p, "after decimal point in numeric literal");
    p = SkipDigits(s, p);
  }
  if (At(s, p, 'e') || At(s, p, 'E')) {
    ++p;
    if (At(s, p, '+') || At(s, p, '-')) ++p;
    if (p == s.end || !IsDigit(*p)) return Invalid(s, p, "in exponent of numeric literal");
    p = SkipDigits(s, p);
  }
  Push(s, Kind::Number, lexeme, p);
  return p;
}

const char* ScanLiteral(Scanner& s, const char* p, std::string_view word, Kind kind) {
  const char* const lexeme = p;
  for (char expected : word) {
    if (!At(s, p, expected)) {
      return Invalid(s, p, "in literal " + std::string(word) + " (expecting '" + expected + "')");
    }
    ++p;
  }
  Push(s, kind, lexeme, p);
  return p;
}

const char* ScanScalar(Scanner& s, const char* p) {
  switch (*p) {
    case '"':
      return ScanString(s, p);
    case 't':
      return ScanLiteral(s, p, "true", Kind::Bool);
    case 'f':
      return ScanLiteral(s, p, "false", Kind::Bool);
    case 'n':
      return ScanLiteral(s, p, "null", Kind::Null);
    default:
      if (*p == '-' || IsDigit(*p)) return ScanNumber(s, p);
      return Invalid(s, p, "looking for beginning of value");
  }
}

// ---- containers ----

// A member's key and its colon, up to where the member's value begins.
const char* ScanKey(Scanner& s, const char* p) {
  p = SkipSpace(s, p);
  if (!At(s, p, '"')) return Invalid(s, p, "looking for beginning of object key string");
  if (p = ScanString(s, p); p == nullptr) return nullptr;
  p = SkipSpace(s, p);
  if (!At(s, p, ':')) return Invalid(s, p, "after object key");
  return p + 1;
}

char CloserOf(Kind kind) {
  return kind == Kind::Object ? '}' : ']';
}

// Pushes the token of a container that opens at `p`, linked to the
// container around it.
void Open(Scanner& s, const char* p, Kind kind, uint32_t& open) {
  const auto index = static_cast<uint32_t>(s.tape.size());
  s.tape.push_back(Token{kind, false, OffsetOf(s, p), 1, open, 0});
  open = index;
}

// Closes the innermost open container at its closing bracket `p`.
void Close(Scanner& s, const char* p, uint32_t& open) {
  Token& container = s.tape[open];
  container.length = OffsetOf(s, p) + 1 - container.begin;
  open = container.next;
  container.next = static_cast<uint32_t>(s.tape.size());
}

// Scans exactly one value, starting at `p`, and returns where it ends.
const char* ScanValue(Scanner& s, const char* p) {
  uint32_t open = kNoContainer;  // the innermost open container
  int depth = 0;
  for (;;) {
    // A value (the top-level one, an element, or a member's value) begins here.
    p = SkipSpace(s, p);
    if (p == s.end) return Invalid(s, p, "");
    if (*p == '[' || *p == '{') {
      const Kind kind = *p == '{' ? Kind::Object : Kind::List;
      if (++depth > kMaxDepth) {
        return Fail(s, p, "exceeded maximum nesting depth of " + std::to_string(kMaxDepth));
      }
      Open(s, p, kind, open);
      p = SkipSpace(s, p + 1);
      if (!At(s, p, CloserOf(kind))) {
        ++s.tape[open].count;
        if (kind == Kind::Object && (p = ScanKey(s, p)) == nullptr) return nullptr;
        continue;
      }
      Close(s, p++, open);
      --depth;
    } else if ((p = ScanScalar(s, p)) == nullptr) {
      return nullptr;
    }

    // The value has ended: close containers until another value is due.
    for (bool valueDue = false; !valueDue;) {
      if (open == kNoContainer) return p;
      p = SkipSpace(s, p);
      const Kind kind = s.tape[open].kind;
      if (At(s, p, ',')) {
        ++s.tape[open].count;
        if (kind == Kind::Object && (p = ScanKey(s, p + 1)) == nullptr) return nullptr;
        if (kind == Kind::List) ++p;
        valueDue = true;
      } else if (At(s, p, CloserOf(kind))) {
        Close(s, p++, open);
        --depth;
      } else {
        return Invalid(
            s, p, kind == Kind::Object ? "after object key:value pair" : "after array element");
      }
    }
  }
}

}  // namespace

Result<Document> Parse(std::string_view text, Extent extent) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return platform::Fail("SyntaxError",
                          "JSON text too large: " + std::to_string(text.size()) + " bytes");
  }
  Document doc{text, {}};
  // Typical JSON spends well over eight bytes on a token, so one allocation
  // is the rule; beyond the cap (large texts, mostly long strings) the tape
  // grows as needed. (The bound is (n + 1) / 2 tokens, as every token but the
  // first follows a comma, colon or opening bracket of its own; reserving that
  // much would waste memory and make the allocator work harder on every free.)
  constexpr size_t kMostReserved = size_t{1} << 16;
  doc.tape.reserve(std::min(text.size() / 8 + 16, kMostReserved));
  Scanner s{text.data(), text.data() + text.size(), doc.tape, {}};
  const char* p = ScanValue(s, s.begin);
  if (p != nullptr && extent == Extent::WholeText) {
    p = SkipSpace(s, p);
    if (p != s.end) Invalid(s, p, "after top-level value");
  }
  if (!s.failure.empty()) return platform::Fail("SyntaxError", std::move(s.failure));
  return doc;
}

}  // namespace json
