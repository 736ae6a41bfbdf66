#include "platform/json/value.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace json {
namespace {

// True when `value` holds a list or object node that dies with it.
bool OwnsNode(const Value& value) {
  if (const List* list = value.list()) return *list && list->use_count() == 1;
  if (const Object* object = value.object()) return *object && object->use_count() == 1;
  return false;
}

// Moves every node that `values` alone own into `work`, leaving the values
// themselves behind.
template <class Values, class Project>
void TakeOwnedNodes(Values& values, Project project, std::vector<Value>& work) {
  for (auto& each : values) {
    Value& value = project(each);
    if (!OwnsNode(value)) continue;
    if (work.capacity() == 0) work.reserve(16);  // spares the first few regrowths
    work.push_back(std::move(value));
  }
}

Value& Itself(Value& value) {
  return value;
}
Value& ValueOf(Member& member) {
  return member.value;
}

// Destroys the nodes in `work` one at a time. Before a node goes, the nodes it
// alone owns are moved out into `work`, so every destructor that runs here
// finds no nested node to destroy and the stack never grows with the depth of
// the tree. The nodes are not shared any more, and were created non-const by
// MakeList/MakeObject, so emptying them in place is sound.
void Dismantle(std::vector<Value>& work) {
  while (!work.empty()) {
    Value value = std::move(work.back());
    work.pop_back();
    if (const List* list = value.list()) {
      TakeOwnedNodes(const_cast<ListNode&>(**list).items, Itself, work);
    } else if (const Object* object = value.object()) {
      TakeOwnedNodes(const_cast<ObjectNode&>(**object).members, ValueOf, work);
    }
  }
}

// Ascending byte order of keys. Keys mostly differ in their first byte, which
// settles the order without a call to memcmp.
bool KeyLess(const Member& a, const Member& b) {
  if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
    return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
  }
  return a.key < b.key;
}

// Puts members[order[k]] at position k for every k, moving each member about
// once (by following the cycles of the permutation).
template <class Order>
void Permute(std::vector<Member>& members, Order& order) {
  for (size_t start = 0; start < members.size(); ++start) {
    if (order[start] == start) continue;
    Member first = std::move(members[start]);
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      members[at] = std::move(members[from]);
      order[at] = static_cast<typename Order::value_type>(at);
      at = from;
    }
    members[at] = std::move(first);
    order[at] = static_cast<typename Order::value_type>(at);
  }
}

// Stable. Small objects, the common case, are sorted by insertion on an array
// of indices, so that each member moves about once and nothing is allocated.
void StableSortByKey(std::vector<Member>& members) {
  constexpr size_t kSmall = 32;
  const size_t count = members.size();
  if (count > kSmall) {
    std::stable_sort(members.begin(), members.end(), KeyLess);
    return;
  }
  std::array<uint8_t, kSmall> order;
  bool sorted = true;
  for (size_t i = 0; i < count; ++i) {
    size_t j = i;
    for (; j > 0 && KeyLess(members[i], members[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(i);
    sorted = sorted && j == i;
  }
  if (!sorted) Permute(members, order);
}

// After a stable sort, keeps only the last member of each run of equal keys:
// the one written later in the text.
void KeepLastOfEqualKeys(std::vector<Member>& members) {
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const bool lastOfRun = i + 1 == members.size() || members[i + 1].key != members[i].key;
    if (!lastOfRun) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

}  // namespace

ListNode::~ListNode() {
  std::vector<Value> work;
  TakeOwnedNodes(items, Itself, work);
  Dismantle(work);
}

ObjectNode::~ObjectNode() {
  std::vector<Value> work;
  TakeOwnedNodes(members, ValueOf, work);
  Dismantle(work);
}

const Value* Find(const Object& object, std::string_view key) {
  if (!object) return nullptr;
  const std::vector<Member>& members = object->members;
  auto at =
      std::lower_bound(members.begin(), members.end(), key,
                       [](const Member& member, std::string_view k) { return member.key < k; });
  if (at == members.end() || at->key != key) return nullptr;
  return &at->value;
}

Object MakeObject(std::vector<Member> members) {
  StableSortByKey(members);
  KeepLastOfEqualKeys(members);
  auto node = std::make_shared<ObjectNode>();
  node->members = std::move(members);
  return node;
}

List MakeList(std::vector<Value> items) {
  auto node = std::make_shared<ListNode>();
  node->items = std::move(items);
  return node;
}

}  // namespace json
