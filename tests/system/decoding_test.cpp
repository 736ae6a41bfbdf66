// Decoding of the message text into the finding event.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "alert/AlertLevel.h"
#include "lib/JsonHandle.h"

namespace {

struct Accepted {
  const char* name;
  std::string text;
  std::function<void(const Event&)> check;
};

void PrintTo(const Accepted& c, std::ostream* out) {
  *out << c.name;
}

class AcceptedTexts : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTexts, Decode) {
  auto event = ProcessJSON(GetParam().text);
  ASSERT_TRUE(event) << event.error().message;
  GetParam().check(*event);
}

void ExpectEmpty(const Event& e) {
  EXPECT_EQ(e.Version, "");
  EXPECT_EQ(e.DetailType, "");
  EXPECT_TRUE(e.Resources.empty());
  EXPECT_EQ(e.Detail.Resource, nullptr);
  EXPECT_EQ(e.Detail.Severity, 0);
}

std::string Nested(int arrays) {
  return R"({"unused":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Finding, AcceptedTexts,
    testing::Values(
        Accepted{"null", "null", ExpectEmpty}, Accepted{"empty_object", " {} ", ExpectEmpty},
        Accepted{"no_known_keys", R"({"a":{"b":[1,2,{"c":null}]},"z":"x"})", ExpectEmpty},
        Accepted{"severity_forms", R"({"detail":{"severity":8e0}})",
                 [](const Event& e) { EXPECT_EQ(GetAlertServerity(e), 8); }},
        Accepted{"severity_null_keeps_zero", R"({"detail":{"severity":null}})",
                 [](const Event& e) { EXPECT_EQ(e.Detail.Severity, 0); }},
        Accepted{"later_null_keeps_earlier", R"({"detail":{"severity":7.5,"severity":null}})",
                 [](const Event& e) { EXPECT_EQ(e.Detail.Severity, 7.5); }},
        Accepted{
            "case_folded_keys",
            R"({"DETAIL-TYPE":"T","detail":{"Severity":5,"service":{"ACTION":{"actionType":"X"}}}})",
            [](const Event& e) {
              EXPECT_EQ(e.DetailType, "T");
              EXPECT_EQ(e.Detail.Severity, 5);
              EXPECT_EQ(e.Detail.Service.Action.ActionType, "X");
            }},
        Accepted{"long_s_selects_severity",
                 "{\"detail\":{\"\xC5\xBF"
                 "everity\":3}}",
                 [](const Event& e) { EXPECT_EQ(e.Detail.Severity, 3); }},
        Accepted{
            "exact_key_beats_folded",
            R"({"detail":{"service":{"action":{"actionType":"a"},"Action":{"actionType":"b"}}}})",
            [](const Event& e) { EXPECT_EQ(e.Detail.Service.Action.ActionType, "b"); }},
        Accepted{"duplicate_key_later_wins", R"({"detail-type":"first","detail-type":"second"})",
                 [](const Event& e) { EXPECT_EQ(e.DetailType, "second"); }},
        Accepted{"resources_with_null", R"({"resources":["arn:a",null]})",
                 [](const Event& e) {
                   EXPECT_EQ(e.Resources, (std::vector<std::string>{"arn:a", ""}));
                 }},
        Accepted{
            "generic_resource",
            R"({"detail":{"resource":{"resourceType":"S3Bucket","n":1.5,"l":[],"z":null,"ResourceType":"x"}}})",
            [](const Event& e) {
              ASSERT_NE(e.Detail.Resource, nullptr);
              EXPECT_EQ(e.Detail.Resource->members.size(), 5u);
              EXPECT_EQ(*FindResourceType(e), "S3Bucket");
              EXPECT_EQ(json::Find(e.Detail.Resource, "z")->kind(), json::Kind::Null);
              EXPECT_EQ(*json::Find(e.Detail.Resource, "n")->number(), 1.5);
            }},
        Accepted{"capital_resource_type_is_not_found",
                 R"({"detail":{"resource":{"ResourceType":"Instance"}}})",
                 [](const Event& e) { EXPECT_EQ(FindResourceType(e), nullptr); }},
        Accepted{"invalid_utf8_replaced",
                 "{\"detail\":{\"description\":\"a\xFF"
                 "b\"}}",
                 [](const Event& e) {
                   EXPECT_EQ(e.Detail.Description,
                             "a\xEF\xBF\xBD"
                             "b");
                 }},
        Accepted{"out_of_range_number_in_skipped_member", R"({"unused":1e400})", ExpectEmpty},
        Accepted{"nesting_at_limit", Nested(9999), ExpectEmpty}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::string text;
};

void PrintTo(const Refused& c, std::ostream* out) {
  *out << c.name;
}

class RefusedTexts : public testing::TestWithParam<Refused> {};

TEST_P(RefusedTexts, FailWithReaderError) {
  auto event = ProcessJSON(GetParam().text);
  ASSERT_FALSE(event);
  EXPECT_FALSE(event.error().message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Finding, RefusedTexts,
    testing::Values(Refused{"empty", ""}, Refused{"spaces", "   "},
                    Refused{"byte_order_mark", "\xEF\xBB\xBF{}"},
                    Refused{"trailing_character", "{} x"}, Refused{"top_level_array", "[]"},
                    Refused{"top_level_string", R"("x")"},
                    Refused{"severity_as_string", R"({"detail":{"severity":"8"}})"},
                    Refused{"version_as_number", R"({"version":0})"},
                    Refused{"resource_as_array", R"({"detail":{"resource":[]}})"},
                    Refused{"severity_out_of_range", R"({"detail":{"severity":1e400}})"},
                    Refused{"resource_number_out_of_range",
                            R"({"detail":{"resource":{"a":[-1e400]}}})"},
                    Refused{"nesting_over_limit", Nested(10000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindingDecoding, MalformedTextReportedBeforeWrongKinds) {
  auto event = ProcessJSON(R"({"version":1,)");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().kind, "SyntaxError");
}

TEST(SeverityLevel, BoundsBelongToTheHigherLevel) {
  const std::pair<double, std::string_view> cases[] = {
      {7, "High"},  {100, "High"}, {6.99, "Medium"}, {4, "Medium"},
      {3.9, "Low"}, {0, "Low"},    {-1, "Low"},      {std::nan(""), "Low"}};
  for (auto [severity, level] : cases) EXPECT_EQ(Level(severity), level) << severity;
}

}  // namespace
