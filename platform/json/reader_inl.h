// Template definitions for reader.h; include reader.h, not this file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace json {
namespace detail {

// The text of a key token: a view of the document when it holds no escapes,
// else its decoded form in `scratch`.
std::string_view KeyOf(Cursor key, std::string& scratch);

// Adds one step ("name" or "[3]") to the front of the field path that a
// failure names, so that a failure deep inside nested records says where it
// happened, e.g. `in field "detail.service.Action.actionType"`.
platform::Error Within(platform::Error error, std::string_view step);
platform::Error WithinElement(platform::Error error, size_t index);

// Whether a member key equals an ASCII field key when case is ignored.
bool EqualFold(std::string_view key, std::string_view fieldKey);

// A quick test that rules out most keys before EqualFold: the key is no
// shorter, and the first characters agree when ASCII case is ignored (or the
// key's is outside ASCII). It never rules out a key that EqualFold accepts.
inline bool MayEqualFold(std::string_view key, std::string_view fieldKey) {
  if (fieldKey.empty() || key.size() < fieldKey.size()) return false;
  const auto first = static_cast<unsigned char>(key[0]);
  return first >= 0x80 || (first | 0x20) == (static_cast<unsigned char>(fieldKey[0]) | 0x20);
}

template <class R, size_t N>
int SelectField(std::string_view key, const std::array<Field<R>, N>& fields) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (MayEqualFold(key, fields[i].key) && EqualFold(key, fields[i].key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A list: replaced whole by an array (so that a failure leaves it as it
// was), emptied by null.
template <class T>
Status DecodeList(Cursor value, std::vector<T>& out) {
  if (value.kind() == Kind::Null) {
    out.clear();
    return {};
  }
  if (value.kind() != Kind::List) return KindMismatch(value, "array");
  std::vector<T> items(value.token().count);
  size_t index = 0;
  Status status = ForEachElement(value, [&](Cursor element) -> Status {
    if (Status decoded = Decode(element, items[index]); !decoded) {
      return std::unexpected(WithinElement(std::move(decoded.error()), index));
    }
    ++index;
    return {};
  });
  if (!status) return status;
  out = std::move(items);
  return {};
}

}  // namespace detail

template <class Visit>
Status ForEachMember(Cursor object, Visit&& visit) {
  if (object.kind() != Kind::Object) return KindMismatch(object, "object");
  const std::vector<Token>& tape = object.doc->tape;
  const uint32_t end = object.token().next;
  std::string scratch;
  for (uint32_t key = object.index + 1; key < end; key = tape[key + 1].next) {
    const std::string_view name = detail::KeyOf(Cursor{object.doc, key}, scratch);
    if (Status status = visit(name, Cursor{object.doc, key + 1}); !status) return status;
  }
  return {};
}

template <class Visit>
Status ForEachElement(Cursor array, Visit&& visit) {
  if (array.kind() != Kind::List) return KindMismatch(array, "array");
  const std::vector<Token>& tape = array.doc->tape;
  const uint32_t end = array.token().next;
  for (uint32_t element = array.index + 1; element < end; element = tape[element].next) {
    if (Status status = visit(Cursor{array.doc, element}); !status) return status;
  }
  return {};
}

template <class T>
Status Decode(Cursor value, std::vector<T>& out) {
  return detail::DecodeList(value, out);
}

template <class R, size_t N>
Status DecodeRecord(Cursor value, R& record, const std::array<Field<R>, N>& fields) {
  if (value.kind() == Kind::Null) return {};
  return ForEachMember(value, [&](std::string_view key, Cursor member) -> Status {
    const int selected = detail::SelectField(key, fields);
    if (selected < 0) return {};
    const Field<R>& field = fields[static_cast<size_t>(selected)];
    if (Status status = field.decode(member, record); !status) {
      return std::unexpected(detail::Within(std::move(status.error()), field.key));
    }
    return {};
  });
}

template <class R, size_t N>
Status DecodeRecord(const Object& object, R& record, const std::array<ValueField<R>, N>& fields) {
  if (object == nullptr) return {};
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  for (const Member& member : object->members) {
    const int selected = SelectField(member.key, keys.data(), N);
    if (selected < 0) continue;
    const ValueField<R>& field = fields[static_cast<size_t>(selected)];
    if (Status status = field.decode(member.value, record); !status) {
      return std::unexpected(detail::Within(std::move(status.error()), field.key));
    }
  }
  return {};
}

}  // namespace json
