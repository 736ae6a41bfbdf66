// The grammar the parser accepts, its nesting limit, the two extents, and the
// messages of its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "tests/json/small_stack.h"

namespace {

// Checks which texts the parser accepts, what its errors say, how deep containers may nest and how
// the resulting tape of tokens is laid out. Tables of literal texts drive the grammar and message
// checks, while the deep, dense and position checks generate their input. A result holds either a
// document or an error, so the tests establish which one they have before reading it. Deep input
// comes from repeating an opening text, adding a core and repeating the closing text as often:
// depth 2 with brackets around 1 gives [[1]].
std::string Nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct Case {
  std::string text;
  bool accepted;
};

// GoogleTest prints the parameter through this operator when a case fails; PrintToString shows
// control bytes as escapes, so a text of blanks and tabs stays readable.
std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << (c.accepted ? "accepts " : "rejects ") << testing::PrintToString(c.text);
}

class Grammar : public testing::TestWithParam<Case> {};

TEST_P(Grammar, WholeText) {
  const Case& c = GetParam();
  auto doc = json::Parse(c.text);
  EXPECT_EQ(doc.has_value(), c.accepted);
  if (!doc) {
    EXPECT_EQ(doc.error().kind, "SyntaxError");
  }
}

// Acceptance is about grammar, not about what a value can be turned into: 1e400 exceeds the range
// of a double and the 30-digit integer its precision, yet both are well-formed numbers. A repeated
// key is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Grammar,
    testing::Values(Case{"null", true}, Case{"true", true}, Case{"false", true}, Case{"0", true},
                    Case{"-0", true}, Case{"-1.5e+10", true}, Case{"1E5", true}, Case{"2e-3", true},
                    Case{"0.0", true}, Case{"1e400", true},
                    Case{"123456789012345678901234567890", true}, Case{R"("")", true},
                    Case{"[]", true}, Case{"{}", true}, Case{" \t\r\n[ 1 , 2 ]\n", true},
                    Case{R"({"a":[{"b":null},{}],"c":{"":""}})", true},
                    Case{R"({ "a" : 1 , "a" : 2 })", true},
                    Case{R"("\" \\ \/ \b \f \n \r \t \u0000 \uABCD \uabcd")", true},
                    // Unpaired surrogates and bytes outside UTF-8 are
                    // replaced when decoded, not rejected.
                    Case{R"("\uD800")", true}, Case{"\"\xFF\xC0\xED\xA0\x80\"", true},
                    Case{"\"caf\xC3\xA9 \x7F\"", true}));

// The case with an embedded NUL passes its length, 5, because a string built from the bare literal
// would end before the NUL and become the accepted text null.
INSTANTIATE_TEST_SUITE_P(
    Rejected, Grammar,
    testing::Values(
        Case{"", false}, Case{" ", false}, Case{"\t\r\n ", false},
        Case{"\xEF\xBB\xBF{}", false},  // a byte order mark
        Case{"{} x", false}, Case{"{}}", false}, Case{"[] []", false}, Case{"1 2", false},
        Case{std::string("null\0", 5), false}, Case{"\f1", false},  // form feed is no space
        Case{"01", false}, Case{"-01", false}, Case{"1.", false}, Case{"1.e5", false},
        Case{".5", false}, Case{"+1", false}, Case{"-", false}, Case{"1e", false},
        Case{"1e+", false}, Case{"0x10", false}, Case{"NaN", false}, Case{"Infinity", false},
        Case{"-Infinity", false}, Case{"tru", false}, Case{"nul", false}, Case{"True", false},
        Case{"nulll", false}, Case{"'a'", false}, Case{R"("abc)", false}, Case{R"("\x")", false},
        Case{R"("\u12")", false}, Case{R"("\u12G4")", false}, Case{R"("\U0041")", false},
        Case{"\"a\tb\"", false}, Case{"\"\x01\"", false}, Case{"\"\x1F\"", false},
        Case{"\"\n\"", false}, Case{"[1,]", false}, Case{"[,1]", false}, Case{"[1 2]", false},
        Case{R"({"a":1,})", false}, Case{R"({"a" 1})", false}, Case{R"({"a":})", false},
        Case{"{1:2}", false}, Case{"{a:1}", false}, Case{R"({"a":1 "b":2})", false},
        Case{"[", false}, Case{"{", false}, Case{"]", false}, Case{"}", false}, Case{"[}", false},
        Case{"{]", false}, Case{R"({"a")", false}, Case{R"({"a":)", false}, Case{"[1,", false}));

// Offsets count bytes from zero and point at the offending byte, so trUe is reported at the U,
// offset 2, not at the start of the literal. When the text ends too early the offset is its
// length: [tr gives 3.
TEST(Parse, MessagesSayWhatAndWhere) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {"  ", "unexpected end of JSON input at offset 2"},
      {"[1,x]", "invalid character 'x' looking for beginning of value at offset 3"},
      {"\xEF\xBB\xBF{}", "invalid byte 0xEF looking for beginning of value at offset 0"},
      {"\"a\x01\"", "invalid control character U+0001 in string literal at offset 2"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"({"a":1 "b")", "invalid character '\"' after object key:value pair at offset 7"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal escape at offset 5"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"[tr", "unexpected end of JSON input at offset 3"},
  };
  for (const auto& c : cases) {
    auto doc = json::Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind, "SyntaxError");
    EXPECT_EQ(doc.error().message, c.message) << testing::PrintToString(c.text);
  }
}

void NestingIsLimitedToTenThousandLevels() {
  // The third shape opens two containers a round, an array and an object, so 4999 rounds make 9998
  // levels and the two arrays of its core bring the total to 10000.
  const struct {
    std::string open, inner, close;
    int repeats;  // so that the nesting is exactly 10000 deep
  } shapes[] = {
      {"[", "", "]", 10000}, {"{\"k\":", "1", "}", 10000}, {"[{\"k\":", "[[]]", "}]", 4999}};
  for (const auto& shape : shapes) {
    const std::string limit = Nested(shape.repeats, shape.open, shape.inner, shape.close);
    EXPECT_TRUE(json::Parse(limit)) << shape.open;
    const std::string deeper = "[" + limit + "]";
    auto doc = json::Parse(deeper);
    ASSERT_FALSE(doc) << shape.open;
    EXPECT_EQ(doc.error().kind, "SyntaxError");
    // Reported at the bracket that opens level 10001.
    size_t at = 0;
    // Counts opening brackets up to the 10001st; the loop still steps past it before stopping,
    // hence the minus one below. With plain arrays that bracket has index 10000 and the loop ends
    // with at equal to 10001.
    for (int opened = 0; opened <= json::kMaxDepth; ++at)
      opened += deeper[at] == '[' || deeper[at] == '{';
    EXPECT_EQ(doc.error().message,
              "exceeded maximum nesting depth of 10000 at offset " + std::to_string(at - 1))
        << shape.open;
  }
}

TEST(Parse, NestingIsLimitedToTenThousandLevels) {
  testrec::OnSmallStack(NestingIsLimitedToTenThousandLevels);
}

TEST(Parse, DepthCountsOpenContainersOnly) {
  // Ten thousand levels, then more siblings at lower depths: all accepted.
  std::string text = Nested(json::kMaxDepth, "[", "", "]");
  // Removing the outermost pair leaves 9999 levels; a second tower of 9999 follows the comma, and
  // a new pair encloses both. Depth peaks at 10000 twice while 19999 arrays open in all, so a
  // parser that did not count down at closing brackets would reject this.
  text = std::string("[") + text.substr(1, text.size() - 2) + std::string(",") +
         Nested(9999, "[", "", "]") + "]";
  EXPECT_TRUE(json::Parse(text));
}

TEST(Parse, TapeLinksValuesToTheirEnds) {
  // The tokens in order are the object, key a, its list, 1, the inner object, key b, x, the empty
  // list, key c and true, which makes ten. Keys take a slot of their own, while count gives
  // members or elements.
  const std::string text = R"({"a":[1,{"b":"x"},[]],"c":true})";
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  const std::vector<json::Token>& tape = doc->tape;
  ASSERT_EQ(tape.size(), 10u);
  EXPECT_EQ(tape[0].kind, json::Kind::Object);
  EXPECT_EQ(tape[0].count, 2u);
  // The index just past a value's last token, so a whole subtree can be skipped in one step: from
  // the list at 2 it leads to 8, the key c.
  EXPECT_EQ(tape[0].next, 10u);
  EXPECT_EQ(tape[0].length, text.size());
  EXPECT_EQ(tape[2].kind, json::Kind::List);
  EXPECT_EQ(tape[2].count, 3u);
  EXPECT_EQ(tape[2].next, 8u);
  EXPECT_EQ(doc->text.substr(tape[2].begin, tape[2].length), R"([1,{"b":"x"},[]])");
  EXPECT_EQ(tape[6].kind, json::Kind::Text);
  EXPECT_EQ(doc->text.substr(tape[6].begin, tape[6].length), "x");
  EXPECT_FALSE(tape[6].escaped);
  EXPECT_EQ(tape[7].kind, json::Kind::List);
  EXPECT_EQ(tape[7].count, 0u);
  EXPECT_EQ(tape[7].next, 8u);
}

TEST(Parse, DenseTextsOutgrowTheFirstReservation) {
  // Two bytes a token: far more tokens than the tape reserves at first.
  constexpr uint32_t kCount = 300000;
  std::string text = "[{\"a\":[";
  for (uint32_t i = 0; i < kCount; ++i) text += i ? ",0" : "0";
  text += "]},1]";
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  const std::vector<json::Token>& tape = doc->tape;
  // Besides the zeros there are five tokens: the outer list, the object, its key, the inner list
  // and the final 1. The zeros fill indexes 4 to kCount + 3, which puts the last number at kCount
  // + 4.
  ASSERT_EQ(tape.size(), kCount + 5);
  EXPECT_EQ(tape[0].count, 2u);
  EXPECT_EQ(tape[0].next, kCount + 5);
  EXPECT_EQ(tape[1].next, kCount + 4) << "the object ends before the last element";
  EXPECT_EQ(tape[3].count, kCount);
  EXPECT_EQ(tape[kCount + 4].kind, json::Kind::Number);
}

TEST(Parse, FirstValueReadsOnlyTheFirstValue) {
  const struct {
    std::string text;
    std::string value;  // the first value's text
  } cases[] = {
      {"{} trailing", "{}"},   {" [1,2] ]", "[1,2]"}, {R"({"a":1}{)", R"({"a":1})"},
      {"\"s\"\"t\"", "\"s\""}, {"truex", "true"},     {"12abc", "12"},
      {"0123", "0"},           {"null\xFF", "null"},  {"\n-5.5e1,", "-5.5e1"},
  };
  for (const auto& c : cases) {
    auto doc = json::Parse(c.text, json::Extent::FirstValue);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message;
    const json::Token& first = doc->tape[0];
    // The extent of a string token leaves out the quotes, so one byte is added on each side to
    // compare with the value as written: "s" has begin 1 and length 1, widened to 0 and 3.
    const size_t begin = first.begin - (first.kind == json::Kind::Text ? 1 : 0);
    const size_t length = first.length + (first.kind == json::Kind::Text ? 2 : 0);
    EXPECT_EQ(c.text.substr(begin, length), c.value);
    EXPECT_EQ(first.next, doc->tape.size()) << "the tape ends with the first value";
    EXPECT_FALSE(json::Parse(c.text)) << "the whole text is no JSON: " << c.text;
  }
  // Leniency about what follows does not extend to the first value itself. A number that has begun
  // a fraction must finish it, so 1. fails rather than being read as 1 followed by a dot.
  for (std::string broken : {"", "  ", "[1,", "{\"a\"", "1.", "-", "\"open"}) {
    EXPECT_FALSE(json::Parse(broken, json::Extent::FirstValue)) << broken;
  }
}

// Runs of plain bytes are skipped many at a time; a byte of interest must be
// found wherever it falls relative to those blocks, and the end of the text
// must never be overrun.
TEST(Parse, FindsQuotesEscapesAndControlsAtEveryPosition) {
  // Covers 861 combinations of run length and position, including the special byte directly after
  // the opening quote and directly before the closing one.
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a'), after(length - at, 'b');
      EXPECT_TRUE(json::Parse("\"" + before + "\\n" + after + "\"")) << length << "/" << at;
      EXPECT_TRUE(json::Parse("\"" + before + "\xC3\xA9" + after + "\"")) << length << "/" << at;
      auto control = json::Parse("\"" + before + "\x1F" + after + "\"");
      ASSERT_FALSE(control);
      EXPECT_NE(control.error().message.find("at offset " + std::to_string(at + 1)),
                std::string::npos)
          << control.error().message;
      // Unterminated: the scan must stop at the end of the text.
      EXPECT_FALSE(json::Parse("\"" + before + after));
      // The quote closes the string exactly where it stands.
      auto split = json::Parse("[\"" + before + "\",\"" + after + "\"]");
      ASSERT_TRUE(split);
      // Index 0 is the enclosing list. The two lengths together show that the first string ended
      // at its own quote; either may be 0.
      EXPECT_EQ(split->tape[1].length, at);
      EXPECT_EQ(split->tape[2].length, length - at);
    }
  }
}

TEST(ParseObject, TakesOneObjectAndNothingElse) {
  auto object = json::ParseObject(R"( {"a":[1,{"b":2}]} )");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->tape[0].kind, json::Kind::Object);
  EXPECT_EQ(object->tape[0].next, object->tape.size());
  for (const std::string text : {"", "  ", "[]", "\"{}\"", "null", "1", "{", "{} {}", "{}x"}) {
    EXPECT_FALSE(json::ParseObject(text)) << testing::PrintToString(text);
  }
}

}  // namespace
