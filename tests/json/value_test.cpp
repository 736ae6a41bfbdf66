// Generic values: object order and lookups, sharing, and trees far deeper
// than the stack could take by recursion, built from text and torn down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/json/small_stack.h"

namespace {

json::Value Number(double n) {
  return json::Value{n};
}

std::vector<std::string> KeysOf(const json::Object& object) {
  std::vector<std::string> keys;
  for (const json::Member& member : object->members) keys.push_back(member.key);
  return keys;
}

TEST(MakeObject, SortsKeysByUnsignedBytesAndKeepsTheLaterDuplicate) {
  std::vector<json::Member> members;
  for (std::string key : {"b", "a", "\xC3\xA9", "B", "", "aa", "a", "b"}) {
    members.push_back({key, Number(static_cast<double>(members.size()))});
  }
  const json::Object object = json::MakeObject(std::move(members));
  EXPECT_EQ(KeysOf(object), (std::vector<std::string>{"", "B", "a", "aa", "b", "\xC3\xA9"}));
  EXPECT_EQ(*json::Find(object, "a")->number(), 6);
  EXPECT_EQ(*json::Find(object, "b")->number(), 7);
  EXPECT_EQ(*json::Find(object, "")->number(), 4);
  EXPECT_EQ(json::Find(object, "c"), nullptr);
  EXPECT_EQ(json::Find(object, "A"), nullptr);
}

TEST(MakeObject, LargeObjectsSortStablyToo) {
  // More members than the small-object path takes, keys repeating.
  for (size_t count : {31u, 32u, 33u, 200u}) {
    std::vector<json::Member> members;
    for (size_t i = 0; i < count; ++i) {
      members.push_back(
          {std::string("k") + std::to_string((i * 7) % 23), Number(static_cast<double>(i))});
    }
    const json::Object object = json::MakeObject(members);
    for (size_t i = 1; i < object->members.size(); ++i) {
      EXPECT_LT(object->members[i - 1].key, object->members[i].key);
    }
    for (const json::Member& member : object->members) {
      double last = -1;  // the last index that carried this key
      for (size_t i = 0; i < count; ++i) {
        if (members[i].key == member.key) last = static_cast<double>(i);
      }
      EXPECT_EQ(*member.value.number(), last) << count << " " << member.key;
    }
  }
}

TEST(MakeObject, AnyPermutationOfSmallObjects) {
  std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  int permutations = 0;
  do {
    std::vector<json::Member> members;
    for (const std::string& key : keys) members.push_back({key, json::Value{key}});
    const json::Object object = json::MakeObject(std::move(members));
    ASSERT_EQ(KeysOf(object), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    for (const json::Member& member : object->members) EXPECT_EQ(*member.value.text(), member.key);
    ++permutations;
  } while (std::next_permutation(keys.begin(), keys.end()));
  EXPECT_EQ(permutations, 120);
}

// A list nested `depth` deep, built bottom-up without recursion.
json::Value DeepList(int depth) {
  json::Value value{json::MakeList({})};
  for (int i = 1; i < depth; ++i) value = json::Value{json::MakeList({std::move(value)})};
  return value;
}

TEST(Teardown, VeryDeepTreesAreDestroyedWithoutRecursion) {
  // Far deeper than any text may nest: destruction depth must not matter.
  testrec::OnSmallStack([] { json::Value list = DeepList(200000); });
  testrec::OnSmallStack([] {
    json::Value value{json::MakeObject({})};
    for (int i = 0; i < 200000; ++i) {
      std::vector<json::Member> members;
      members.push_back({"k", std::move(value)});
      members.push_back({"n", Number(i)});
      value = json::Value{json::MakeObject(std::move(members))};
    }
  });
}

TEST(Teardown, SharedSubtreesOutliveTheirParents) {
  json::Value root = DeepList(100000);
  // Keep a node halfway down alive while the rest goes.
  json::Value middle = root;
  for (int i = 0; i < 50000; ++i) {
    json::Value below = (*middle.list())->items[0];
    middle = std::move(below);
  }
  root = json::Value{};
  int depth = 0;
  for (const json::Value* at = &middle; !(*at->list())->items.empty();
       at = &(*at->list())->items[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, 49999);
}

// The deepest text the reader takes becomes a generic value, which the
// writer writes back and which is destroyed, all without deep recursion.
void DeepestTextAsGenericValue() {
  const int arrays = json::kMaxDepth - 2;  // inside {"x":[ ... ]} at the limit
  const std::string text =
      std::string(R"({"x":[)") + std::string(arrays, '[') + std::string(arrays, ']') + "]}";
  json::Value value;
  ASSERT_TRUE(json::DecodeText(text, value));
  EXPECT_EQ(json::Encode(value), text);
  json::Object object;
  ASSERT_TRUE(json::DecodeText(text, object));
  EXPECT_EQ(json::Find(object, "x")->kind(), json::Kind::List);
  value = json::Value{};
  object = nullptr;
}

TEST(Teardown, DeepestTextAsGenericValue) {
  testrec::OnSmallStack(DeepestTextAsGenericValue);
}

}  // namespace
