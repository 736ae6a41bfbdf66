// JSON reader: a strict RFC 8259 parser and the decoding of its values into
// records and generic values.
//
// Written by hand because the decoding rules this system relies on are not
// what general-purpose JSON libraries do: the whole text is validated before
// any field is filled; member keys select record fields exactly or else
// case-insensitively (ASCII case plus Unicode simple folding); members are
// applied in text order, so duplicates overwrite and a later null keeps the
// earlier value; numbers are converted only where a field takes them (so an
// out-of-range number in a skipped member is accepted); unpaired surrogate
// escapes and bytes outside valid UTF-8 become U+FFFD; nesting is allowed to
// exactly 10000 levels, with no recursion that could exhaust the stack.
//
// Error kinds: "SyntaxError" (malformed text), "TypeError" (a JSON value of
// the wrong kind for its field), "RangeError" (a number too large for a
// 64-bit float where one is taken).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/value.h"

namespace json {

using platform::Result;
using platform::Status;

inline constexpr int kMaxDepth = 10000;

// How much of the text must be JSON.
enum class Extent {
  WholeText,   // exactly one value, with optional surrounding whitespace
  FirstValue,  // the first value; whatever follows it is not examined
};

struct Token {
  Kind kind;
  bool escaped;     // string: holds escapes or non-ASCII bytes (needs decoding)
  uint32_t begin;   // offset of the lexeme in the text (strings: after the quote)
  uint32_t length;  // lexeme length (strings: without quotes)
  uint32_t next;    // index of the token after this value and everything inside it
  uint32_t count;   // arrays: elements; objects: members
};

// A validated JSON text: the text (not owned) and its token tape. Object
// members are laid out as a key token (kind Text) followed by the value.
struct Document {
  std::string_view text;
  std::vector<Token> tape;
};

Result<Document> Parse(std::string_view text, Extent extent = Extent::WholeText);

// The document of `text` where it is one JSON object; none where it is not
// JSON, or JSON of another kind. The reader's failure is dropped, since its
// texts quote the text, which an answer or a secret may not show.
std::optional<Document> ParseObject(std::string_view text);

// One value inside a Document.
struct Cursor {
  const Document* doc;
  uint32_t index;

  const Token& token() const { return doc->tape[index]; }
  Kind kind() const { return token().kind; }
};

// The value's string with escapes resolved and invalid UTF-8 replaced by U+FFFD
// (empty when the value is not a string).
std::string StringOf(Cursor text);

// The number converted to the nearest double; a RangeError when that would be
// an infinity (a number too small for a double gives zero).
Result<double> NumberOf(Cursor number);

// The value as a generic value, whole. Numbers convert as by NumberOf.
Result<Value> ValueOf(Cursor value);

// Calls visit(key, value) for each member of an object, in text order; stops
// at the first failure and returns it. `key` is a std::string_view with the
// escapes resolved, valid during the call only; visit returns a Status.
template <class Visit>
Status ForEachMember(Cursor object, Visit&& visit);
// The member of `object` at `path`: its member named by the first name,
// that one's member named by the second, and so on; none where one is
// missing or a value on the way is not an object.
std::optional<Cursor> MemberAt(Cursor object, std::span<const std::string_view> path);
// Calls visit(element) for each element of an array, in order; visit returns a Status.
template <class Visit>
Status ForEachElement(Cursor array, Visit&& visit);

// The TypeError for a value that is not of the `expected` kind ("string",
// "object", ...). Failures inside records name the field path, e.g.
// `cannot decode number as string in field "detail.type"`.
Status KindMismatch(Cursor value, std::string_view expected);
Status KindMismatch(Kind actual, std::string_view expected);

// ---- decoding of field kinds (Null leaves the field as it was, unless noted) ----
Status Decode(Cursor value, std::string& out);
Status Decode(Cursor value, double& out);
Status Decode(Cursor value, bool& out);
Status Decode(Cursor value, std::vector<std::string>& out);  // null empties; null element -> ""
Status Decode(Cursor value, Object& out);                    // object whole; null -> no object
Status Decode(Cursor value, Value& out);                     // any value whole
Status Decode(Cursor value, std::map<std::string, std::string>& out);  // text to text

// A list of records (or of any decodable type); null empties it.
template <class T>
Status Decode(Cursor value, std::vector<T>& out);

// ---- records ----
// A record type R opts in by declaring, in its own namespace,
//   json::Status Decode(json::Cursor, R&);
// implemented with DecodeRecord and a table of fields:
//   static constexpr std::array kFields{json::field<&R::Name>("name"), ...};
template <class R>
struct Field {
  std::string_view key;
  Status (*decode)(Cursor, R&);
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};

template <auto M>
constexpr Field<typename MemberPointer<decltype(M)>::Record> field(std::string_view key) {
  using R = typename MemberPointer<decltype(M)>::Record;
  return {key, [](Cursor c, R& r) -> Status { return Decode(c, r.*M); }};
}

// Index of the field that `key` selects: exact match first, else a match
// that ignores case (ASCII case, plus the Unicode simple case folding of
// characters outside ASCII; a field key outside ASCII matches only exactly);
// -1 when none does.
int SelectField(std::string_view key, const std::string_view* fieldKeys, size_t count);

// Fills `record` from an object by the member rules; null leaves it as it was;
// any other kind is a TypeError.
template <class R, size_t N>
Status DecodeRecord(Cursor value, R& record, const std::array<Field<R>, N>& fields);

// ---- records from generic objects ----
// The member rules applied to an object already held as a generic value. Its
// members are taken in ascending byte order of their keys, the order in
// which the object is written out as JSON text, so the outcome is that of
// writing the object and decoding the text: of keys that differ only in case
// and select the same field, the one that sorts last wins.
Status Decode(const Value& value, std::string& out);  // text; null leaves it
Status Decode(const Value& value, Value& out);        // any value whole

template <class R>
struct ValueField {
  std::string_view key;
  Status (*decode)(const Value&, R&);
};

template <auto M>
constexpr ValueField<typename MemberPointer<decltype(M)>::Record> valueField(std::string_view key) {
  using R = typename MemberPointer<decltype(M)>::Record;
  return {key, [](const Value& v, R& r) -> Status { return Decode(v, r.*M); }};
}

// No object leaves `record` as it was.
template <class R, size_t N>
Status DecodeRecord(const Object& object, R& record, const std::array<ValueField<R>, N>& fields);

// Parses `text` and decodes its value into `out`.
template <class T>
Status DecodeText(std::string_view text, T& out, Extent extent = Extent::WholeText) {
  auto doc = Parse(text, extent);
  if (!doc) return std::unexpected(doc.error());
  return Decode(Cursor{&*doc, 0}, out);
}

}  // namespace json

#include "platform/json/reader_inl.h"
