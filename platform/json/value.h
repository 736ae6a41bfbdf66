// Generic JSON values: any JSON value held as an immutable tree.
//
// Lists and objects are shared, immutable nodes, so copying a value (and the
// records that hold one) is cheap and never walks the tree. Node destructors
// tear deep trees down iteratively, so a value nested thousands of levels deep
// cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

enum class Kind { Null, Bool, Number, Text, List, Object };

struct Value;
struct Member;

struct ListNode {
  std::vector<Value> items;
  ~ListNode();
};

// Members sorted by key in ascending byte order; keys are unique.
struct ObjectNode {
  std::vector<Member> members;
  ~ObjectNode();
};

using List = std::shared_ptr<const ListNode>;
// A generic JSON object, or no object at all (nullptr).
using Object = std::shared_ptr<const ObjectNode>;

struct Value {
  // nullptr_t: JSON null, "no value".
  std::variant<std::nullptr_t, bool, double, std::string, List, Object> data{nullptr};

  Kind kind() const { return static_cast<Kind>(data.index()); }
  const std::string* text() const { return std::get_if<std::string>(&data); }
  const double* number() const { return std::get_if<double>(&data); }
  const bool* boolean() const { return std::get_if<bool>(&data); }
  const List* list() const { return std::get_if<List>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
};

struct Member {
  std::string key;
  Value value;
};

// The value stored under exactly `key` (bytewise, case-sensitive), or nullptr
// when the member is absent or there is no object.
const Value* Find(const Object& object, std::string_view key);

// Builds an object from members in any order; of two members with the same
// key the later one is kept.
Object MakeObject(std::vector<Member> members);
List MakeList(std::vector<Value> items);

}  // namespace json
