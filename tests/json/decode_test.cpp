// Decoding: strings, numbers, the member and value rules of records, lists,
// maps and generic values, and the failures they report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "tests/json/test_records.h"

namespace {

using testrec::Event;

const std::string kFFFD = "\xEF\xBF\xBD";

std::string Decoded(const std::string& quoted) {
  std::string out = "unchanged";
  auto status = json::DecodeText(quoted, out);
  EXPECT_TRUE(status) << quoted << ": " << status.error().message;
  return out;
}

// ---- strings ----

TEST(Strings, EscapesAndSurrogates) {
  const struct {
    std::string text, decoded;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\uFFFD")", "A\xC3\xA9\xE2\x82\xAC" + kFFFD},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},                // a pair: one character
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},                // U+10FFFF
      {R"("\uD83D")", kFFFD},                                   // high alone
      {R"("\uDE00")", kFFFD},                                   // low alone
      {R"("\uD83Dx")", kFFFD + "x"},                            // high, then no escape
      {R"("\uD83D\u0041")", kFFFD + "A"},                       // high, then no low
      {R"("\uD83D\n")", kFFFD + "\n"},                          // high, then another escape
      {R"("\uD83D\uD83D\uDE00")", kFFFD + "\xF0\x9F\x98\x80"},  // the second high pairs
      {R"("\uDE00\uD83D")", kFFFD + kFFFD},                     // reversed order pairs not
  };
  for (const auto& c : cases) EXPECT_EQ(Decoded(c.text), c.decoded) << c.text;
}

TEST(Strings, EachByteOutsideValidUtf8BecomesOneReplacement) {
  const struct {
    std::string raw, decoded;
  } cases[] = {
      {"\xFF", kFFFD},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong '/'
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},              // overlong, three bytes
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate encoded in UTF-8
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xF5\x80", kFFFD + kFFFD},
      {"\xE2\x82", kFFFD + kFFFD},  // truncated at the end
      {"\xE2\x82"
       "a",
       kFFFD + kFFFD + "a"},        // truncated before ASCII
      {"\x80\xBF", kFFFD + kFFFD},  // lone continuation bytes
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", kFFFD},                   // U+FFFD itself stays
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\xFF\\n\\u00e9", kFFFD + "\n\xC3\xA9"},  // replacement, then escapes
      // Far into a string, so that decoding switches to the growing path late.
      {std::string(40, 'a') + "\\\"\xFF" + "b\\u00e9",
       std::string(40, 'a') + "\"" + kFFFD + "b\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decoded("\"" + c.raw + "\""), c.decoded) << testing::PrintToString(c.raw);
  }
}

TEST(Strings, DecodeAtEveryPositionOfTheFastScan) {
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'x'), after(length - at, 'y');
      EXPECT_EQ(Decoded("\"" + before + "\\t" + after + "\""), before + "\t" + after);
      EXPECT_EQ(Decoded("\"" + before + "\xFE" + after + "\""), before + kFFFD + after);
      EXPECT_EQ(Decoded("\"" + before + "\xC3\xA9" + after + "\""), before + "\xC3\xA9" + after);
    }
  }
}

TEST(Strings, KindsOtherThanStringAreTypeErrors) {
  for (std::string text : {"1", "true", "[]", "{}"}) {
    std::string out = "kept";
    auto status = json::DecodeText(text, out);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().kind, "TypeError");
    EXPECT_EQ(out, "kept");
  }
  std::string out = "kept";
  EXPECT_TRUE(json::DecodeText("null", out));
  EXPECT_EQ(out, "kept");
}

// ---- numbers ----

TEST(Numbers, ConvertToTheNearestDouble) {
  constexpr double kMin = std::numeric_limits<double>::denorm_min();
  const struct {
    std::string text;
    double value;
  } cases[] = {
      {"8", 8},
      {"8.0", 8},
      {"8e0", 8},
      {"80E-1", 8},
      {"0.1", 0.1},
      {"-2.5", -2.5},
      {"100e-2", 1},
      {"9007199254740993", 9007199254740992.0},  // a tie: to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"4.9e-324", kMin},
      {"2.4703282292062328e-324", kMin},  // just above half the smallest: rounds up
      {"2.4703282292062327e-324", 0},     // just below: rounds to zero
      {"1e-400", 0},
      {"0.0000000000000000000000000000001e-300", 0},
      {"1e-99999999999999999999999", 0},
      {"0e999999999999", 0},
      {std::string("1") + std::string(400, '0') + "e-400", 1},
      {std::string("0.") + std::string(400, '0') + "1e400", 0.1},
  };
  for (const auto& c : cases) {
    double out = -1;
    auto status = json::DecodeText(c.text, out);
    ASSERT_TRUE(status) << c.text << ": " << status.error().message;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

TEST(Numbers, SignOfZeroIsKept) {
  for (std::string text : {"-0", "-0.0", "-1e-400"}) {
    double out = 1;
    ASSERT_TRUE(json::DecodeText(text, out));
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(std::signbit(out)) << text;
  }
}

TEST(Numbers, TooLargeIsARangeError) {
  for (const std::string& text : std::vector<std::string>{
           "1e400", "-1e400", "1.7976931348623159e308", "1e99999999999999999999",
           std::string("1") + std::string(400, '0'), "0.001e312"}) {
    double out = 7;
    auto status = json::DecodeText(text, out);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().kind, "RangeError");
    EXPECT_EQ(out, 7) << "left as it was";
  }
  double out = 0;
  EXPECT_EQ(json::DecodeText("-1e400", out).error().message, "number -1e400 is out of range");
  const std::string huge = std::string(300, '9') + "e300";
  EXPECT_EQ(json::DecodeText(huge, out).error().message,
            std::string("number ") + std::string(40, '9') + "... is out of range")
      << "a long number is cut short in the message";
}

// ---- records ----

TEST(Records, NullAndEmptyObjectGiveAnEmptyRecord) {
  for (std::string text : {"null", " {} ", "\n{}\n"}) {
    Event event;
    ASSERT_TRUE(json::DecodeText(text, event)) << text;
    EXPECT_EQ(event.DetailType, "");
    EXPECT_EQ(event.Detail.Severity, 0);
    EXPECT_EQ(event.Detail.Resource, nullptr);
  }
}

TEST(Records, TopLevelKindsOtherThanObjectAreTypeErrors) {
  for (std::string text : {"[]", R"("x")", "1", "true", "false"}) {
    Event event;
    auto status = json::DecodeText(text, event);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().kind, "TypeError");
  }
  Event event;
  EXPECT_EQ(json::DecodeText("[1]", event).error().message, "cannot decode array as object");
}

TEST(Records, MalformedTextIsASyntaxErrorBeforeAnyFieldIsFilled) {
  for (std::string text : {"", "   ", "\xEF\xBB\xBF{}", R"({"detail-type":"x"} x)",
                           R"({"version":1, x})", R"({"detail-type":"x","version":1,})"}) {
    Event event;
    auto status = json::DecodeText(text, event);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().kind, "SyntaxError") << text;
    EXPECT_EQ(event.DetailType, "") << "nothing filled: " << text;
  }
}

TEST(Records, KeysSelectFieldsExactlyOrIgnoringCase) {
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"DETAIL-TYPE":"t","Region":"r","detail":{"Severity":8,
      "service":{"ACTION":{"ActionType":"NETWORK"}}}})",
                               event));
  EXPECT_EQ(event.DetailType, "t");
  EXPECT_EQ(event.Region, "r");
  EXPECT_EQ(event.Detail.Severity, 8);
  EXPECT_EQ(event.Detail.Service.Action.ActionType, "NETWORK");
  for (std::string key : {"action", "Action", "ACTION", "aCtIoN"}) {
    Event e;
    ASSERT_TRUE(
        json::DecodeText(R"({"detail":{"service":{")" + key + R"(":{"actionType":"x"}}}})", e));
    EXPECT_EQ(e.Detail.Service.Action.ActionType, "x") << key;
  }
}

TEST(Records, KeysWithEscapesAndUnicodeFolding) {
  const struct {
    std::string key;
    bool fills;
  } cases[] = {
      {"\xC5\xBF"
       "everity",
       true},                    // U+017F LATIN SMALL LETTER LONG S
      {"\\u017feverity", true},  // the same, escaped
      {"SEVERIT\\u0059", true},  // an escaped ASCII letter
      {"\xC5\xBF"
       "EVERITY",
       true},
      {"\xE2\x84\xAA"
       "everity",
       false},  // the kelvin sign folds to k, not s
      {"\xC3\x9F"
       "everity",
       false},  // no other character stands for s
      {"severity\\u0000", false},
      {"severit", false},
      {"severityy", false},
  };
  for (const auto& c : cases) {
    Event event;
    ASSERT_TRUE(json::DecodeText(R"({"detail":{")" + c.key + R"(":5}})", event)) << c.key;
    EXPECT_EQ(event.Detail.Severity, c.fills ? 5 : 0) << c.key;
  }
}

TEST(Records, SelectFieldPrefersTheExactKey) {
  const std::string_view keys[] = {"Kind", "kind", "size"};
  EXPECT_EQ(json::SelectField("kind", keys, 3), 1);
  EXPECT_EQ(json::SelectField("Kind", keys, 3), 0);
  EXPECT_EQ(json::SelectField("KIND", keys, 3), 0) << "the first that matches ignoring case";
  EXPECT_EQ(json::SelectField("\xE2\x84\xAAind", keys, 3), 0) << "KELVIN SIGN folds to k";
  EXPECT_EQ(json::SelectField("\xC5\xBFize", keys, 3), 2);
  EXPECT_EQ(json::SelectField("\xC4\xB0ind", keys, 3), -1) << "U+0130 has no simple folding";
  EXPECT_EQ(json::SelectField("", keys, 3), -1);
  EXPECT_EQ(json::SelectField("kin", keys, 3), -1);
  const std::string_view accented[] = {"caf\xC3\xA9"};
  EXPECT_EQ(json::SelectField("caf\xC3\xA9", accented, 1), 0);
  EXPECT_EQ(json::SelectField("CAF\xC3\xA9", accented, 1), -1)
      << "a key outside ASCII matches exactly only";
}

TEST(Records, MembersApplyInTextOrder) {
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"detail-type":"first","detail-type":"second",
      "region":"kept","region":null,
      "detail":{"type":"a"},"detail":{"severity":2},"detail":null,
      "Detail-Type":"third"})",
                               event));
  EXPECT_EQ(event.DetailType, "third");
  EXPECT_EQ(event.Region, "kept") << "a later null leaves the value";
  EXPECT_EQ(event.Detail.Type, "a") << "a record given twice is filled twice";
  EXPECT_EQ(event.Detail.Severity, 2);
}

TEST(Records, UnknownMembersAreSkippedWhateverTheyHold) {
  const std::string big = std::string("[") + std::string(5000, '[') + std::string(5000, ']') +
                          ",1e400," + R"({"version":1,"detail":[]}, "x", true, null])";
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"unknown":)" + big + R"(,"region":"r","other":1e999})", event));
  EXPECT_EQ(event.Region, "r");
}

TEST(Records, FieldKindsRejectOtherJsonKinds) {
  const struct {
    std::string text, kind, message;
  } cases[] = {
      {R"({"version":1})", "TypeError", R"(cannot decode number as string in field "version")"},
      {R"({"detail":{"severity":"8"}})", "TypeError",
       R"(cannot decode string as number in field "detail.severity")"},
      {R"({"detail":{"severity":true}})", "TypeError",
       R"(cannot decode boolean as number in field "detail.severity")"},
      {R"({"detail":{"severity":1e400}})", "RangeError",
       R"(number 1e400 is out of range in field "detail.severity")"},
      {R"({"detail":{"service":{"Action":{"actionType":[]}}}})", "TypeError",
       R"(cannot decode array as string in field "detail.service.Action.actionType")"},
      {R"({"detail":{"service":"x"}})", "TypeError",
       R"(cannot decode string as object in field "detail.service")"},
      {R"({"detail":[]})", "TypeError", R"(cannot decode array as object in field "detail")"},
      {R"({"resources":"a"})", "TypeError",
       R"(cannot decode string as array in field "resources")"},
      {R"({"resources":["a",null,7]})", "TypeError",
       R"(cannot decode number as string in field "resources[2]")"},
      {R"({"detail":{"resource":[]}})", "TypeError",
       R"(cannot decode array as object in field "detail.resource")"},
      {R"({"detail":{"resource":{"a":[{"b":-1e400}]}}})", "RangeError",
       R"(number -1e400 is out of range in field "detail.resource")"},
  };
  for (const auto& c : cases) {
    Event event;
    auto status = json::DecodeText(c.text, event);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().kind, c.kind) << c.text;
    EXPECT_EQ(status.error().message, c.message);
  }
}

TEST(Records, SeverityNullLeavesZero) {
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"detail":{"severity":null}})", event));
  EXPECT_EQ(event.Detail.Severity, 0);
}

TEST(Records, ListOfTexts) {
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"resources":["arn:a",null,"\u00e9"]})", event));
  EXPECT_EQ(event.Resources, (std::vector<std::string>{"arn:a", "", "\xC3\xA9"}));
  ASSERT_TRUE(json::DecodeText(R"({"resources":["x"],"resources":["y"]})", event));
  EXPECT_EQ(event.Resources, std::vector<std::string>{"y"}) << "a later list replaces";
  ASSERT_TRUE(json::DecodeText(R"({"resources":["x"],"resources":null})", event));
  EXPECT_TRUE(event.Resources.empty()) << "null empties the list";
}

TEST(Records, GenericObjectTakenWhole) {
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"detail":{"resource":{
      "resourceType":"Instance","count":3,"empty":[],"none":null,"ResourceType":"x",
      "nested":{"b":[true,{"c":"d"}],"a":1},"dup":1,"dup":2}}})",
                               event));
  const json::Object& resource = event.Detail.Resource;
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(resource->members.size(), 7u);
  ASSERT_NE(json::Find(resource, "resourceType"), nullptr);
  EXPECT_EQ(*json::Find(resource, "resourceType")->text(), "Instance");
  EXPECT_EQ(*json::Find(resource, "ResourceType")->text(), "x") << "keys kept as written";
  EXPECT_EQ(*json::Find(resource, "count")->number(), 3);
  EXPECT_TRUE((*json::Find(resource, "empty")->list())->items.empty());
  ASSERT_NE(json::Find(resource, "none"), nullptr) << "present, with no value";
  EXPECT_EQ(json::Find(resource, "none")->kind(), json::Kind::Null);
  EXPECT_EQ(*json::Find(resource, "dup")->number(), 2) << "the later of a key twice";
  EXPECT_EQ(json::Find(resource, "RESOURCETYPE"), nullptr) << "lookups are exact";
  const json::Value* nested = json::Find(resource, "nested");
  ASSERT_EQ(nested->kind(), json::Kind::Object);
  const json::List& list = *json::Find(*nested->object(), "b")->list();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_TRUE(*list->items[0].boolean());
  EXPECT_EQ(*json::Find(*list->items[1].object(), "c")->text(), "d");

  Event cleared = event;
  ASSERT_TRUE(json::DecodeText(R"({"detail":{"resource":null}})", cleared));
  EXPECT_EQ(cleared.Detail.Resource, nullptr) << "null gives no object";
  EXPECT_NE(event.Detail.Resource, nullptr) << "copies share, and are not changed";
}

TEST(Records, DeepNestingInASkippedMember) {
  const std::string arrays = std::string(9999, '[') + std::string(9999, ']');
  Event event;
  ASSERT_TRUE(json::DecodeText(R"({"skipped":)" + arrays + R"(,"region":"r"})", event));
  EXPECT_EQ(event.Region, "r");
  auto status = json::DecodeText(R"({"skipped":[)" + arrays + "]}", event);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, "SyntaxError");
}

TEST(Records, InvalidUtf8InAField) {
  Event event;
  ASSERT_TRUE(json::DecodeText("{\"detail-type\":\"GuardDuty\xFF\"}", event));
  EXPECT_EQ(event.DetailType, "GuardDuty" + kFFFD);
}

struct Tagged {
  std::string Name;
  bool On = false;
  std::map<std::string, std::string> Labels;
};

json::Status Decode(json::Cursor value, Tagged& out) {
  static constexpr std::array kFields{json::field<&Tagged::Name>("name"),
                                      json::field<&Tagged::On>("on"),
                                      json::field<&Tagged::Labels>("labels")};
  return json::DecodeRecord(value, out, kFields);
}

TEST(Records, ListsOfRecordsBooleansAndMaps) {
  std::vector<Tagged> list;
  ASSERT_TRUE(json::DecodeText(R"([{"name":"a","on":true,"labels":{"k":"v","n":null,"k":"w"}},
      null, {"ON":false}])",
                               list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_TRUE(list[0].On);
  EXPECT_EQ(list[0].Labels, (std::map<std::string, std::string>{{"k", "w"}, {"n", ""}}));
  EXPECT_EQ(list[1].Name, "") << "a null element is an empty record";
  EXPECT_FALSE(list[2].On);

  const struct {
    std::string text, message;
  } failures[] = {
      {R"([{"on":1}])", R"(cannot decode number as boolean in field "[0].on")"},
      {R"([{},{"labels":{"k":1}}])", R"(cannot decode number as string in field "[1].labels.k")"},
      {R"([{"labels":[]}])", R"(cannot decode array as object in field "[0].labels")"},
      {R"({})", "cannot decode object as array"},
  };
  for (const auto& f : failures) {
    std::vector<Tagged> out;
    auto status = json::DecodeText(f.text, out);
    ASSERT_FALSE(status) << f.text;
    EXPECT_EQ(status.error().kind, "TypeError");
    EXPECT_EQ(status.error().message, f.message);
  }
  std::vector<Tagged> kept(2);
  ASSERT_TRUE(json::DecodeText("null", kept));
  EXPECT_TRUE(kept.empty()) << "null empties a list";
}

// ---- generic values ----

TEST(Generic, AnyValueWhole) {
  json::Value value;
  ASSERT_TRUE(json::DecodeText(R"([null,true,false,-1.5,"s",[],{}])", value));
  const json::List& list = *value.list();
  ASSERT_EQ(list->items.size(), 7u);
  const json::Kind kinds[] = {json::Kind::Null,   json::Kind::Bool, json::Kind::Bool,
                              json::Kind::Number, json::Kind::Text, json::Kind::List,
                              json::Kind::Object};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(list->items[i].kind(), kinds[i]) << i;
  EXPECT_FALSE(*list->items[2].boolean());
  EXPECT_EQ(*list->items[3].number(), -1.5);

  ASSERT_TRUE(json::DecodeText("null", value));
  EXPECT_EQ(value.kind(), json::Kind::Null);
  ASSERT_TRUE(json::DecodeText(R"("t")", value));
  EXPECT_EQ(*value.text(), "t");
  EXPECT_EQ(json::DecodeText("[1e400]", value).error().kind, "RangeError");
}

TEST(Generic, ObjectsOnlyForObjectFields) {
  json::Object object;
  ASSERT_TRUE(json::DecodeText(R"({"b":1,"a":2,"b":3})", object));
  ASSERT_EQ(object->members.size(), 2u);
  EXPECT_EQ(object->members[0].key, "a");
  EXPECT_EQ(*object->members[1].value.number(), 3);
  EXPECT_EQ(json::DecodeText("[]", object).error().kind, "TypeError");
  ASSERT_TRUE(json::DecodeText("null", object));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(json::Find(object, "a"), nullptr) << "no object finds nothing";
}

// ---- walking a document ----

TEST(Walk, ForEachMemberAndElementStopAtTheFirstFailure) {
  auto doc = json::Parse(R"({"a\u0062":[1,2,3],"c":0})");
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  int elements = 0;
  auto status = json::ForEachMember(
      json::Cursor{&*doc, 0}, [&](std::string_view key, json::Cursor value) -> json::Status {
        keys.emplace_back(key);
        if (value.kind() != json::Kind::List) return {};
        return json::ForEachElement(value, [&](json::Cursor element) -> json::Status {
          if (++elements == 2) return platform::Fail("Stop", json::StringOf(element));
          return {};
        });
      });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, "Stop");
  EXPECT_EQ(keys, std::vector<std::string>{"ab"});
  EXPECT_EQ(elements, 2);
  EXPECT_EQ(
      json::ForEachElement(json::Cursor{&*doc, 0}, [](json::Cursor) -> json::Status { return {}; })
          .error()
          .kind,
      "TypeError");
}

}  // namespace
