// The writer: compact structure, the escape table for strings, numbers, and
// generic values written with their members in byte order.
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "platform/json/reader.h"

namespace {

// Checks the writer's output byte by byte, from single strings up to whole generic values. String
// escaping is compared with a table of fixed results and then with a slow model that handles one
// character at a time, over placed and random input. Numbers and strings are also read back
// through DecodeText, and generic values are decoded, encoded and decoded again into a record.
// Seeds are fixed, so the random inputs repeat from run to run.
std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// Bytes that do not form valid UTF-8 give one replacement apiece, not one per broken sequence: ED
// A0 80 yields three. The replacement is written as a six-character escape, which sets it apart
// from a real U+FFFD, whose three bytes pass through.
TEST(Escapes, TheTable) {
  const struct {
    std::string text, written;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x0B\x0E\x1B\x1F", R"("\u0001\u000b\u000e\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"/ \x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"/ \x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not escaped
      {"\xFF"
       "a",
       R"("\ufffda")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // U+FFFD itself is written unchanged
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},  // cut short at the end
      {"\xE2\x80", R"("\ufffd\ufffd")"},  // the start of U+2028, cut short
      {"first line\nA & B <ok> \"quoted\"\n",
       R"("first line\nA \u0026 B \u003cok\u003e \"quoted\"\n")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quoted(c.text), c.written) << testing::PrintToString(c.text);
}

TEST(Escapes, TextInsideTheOutputItself) {
  // The view passed in points into the very string being appended to, whose buffer may move as it
  // grows. The writer must still produce the five original characters after such a reallocation.
  std::string out = "<tag> and some more text to leave the small-string buffer";
  json::AppendQuoted(out, std::string_view(out).substr(0, 5));
  EXPECT_EQ(out, "<tag> and some more text to leave the small-string buffer\"\\u003ctag\\u003e\"");
}

TEST(Escapes, EveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    const std::string written = Quoted(std::string(1, static_cast<char>(c)));
    char expected[16];
    std::snprintf(expected, sizeof expected, "\"\\u%04x\"", c);
    const std::string shortForm = c == '\b'   ? "\"\\b\""
                                  : c == '\t' ? "\"\\t\""
                                  : c == '\n' ? "\"\\n\""
                                  : c == '\f' ? "\"\\f\""
                                  : c == '\r' ? "\"\\r\""
                                              : expected;
    EXPECT_EQ(written, shortForm) << c;
  }
}

// A byte-at-a-time model of the escape table, to check the writer's block
// scanning wherever the interesting bytes fall.
std::string ModelQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        const char* named = c == '\n'   ? "\\n"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                                        : nullptr;
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += named ? named : hex;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one code point, checking every rule of well-formed UTF-8.
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = need == 4 ? c & 0x07 : need == 3 ? c & 0x0F : c & 0x1F;
    // The length test comes before the loop reads ahead, so a sequence cut short by the end of the
    // text, such as E2 82, is turned down without reading past it.
    bool valid = need != 0 && i + need <= text.size();
    for (size_t k = 1; valid && k < need; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = cp << 6 | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by that length. C0 AF decodes to
    // 0x2F, below 0x80 and so overlong; ED A0 80 passes this bound but decodes to 0xD800 and fails
    // the surrogate range.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= least[need] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      // Moves on by a single byte even when more were examined, so the rest is judged anew. After
      // the E2 of E2 82, the 82 cannot start a character and gets a replacement of its own.
      ++i;
    } else {
      out += cp == 0x2028   ? "\\u2028"
             : cp == 0x2029 ? "\\u2029"
                            : std::string(text.substr(i, need));
      i += need;
    }
  }
  return out + "\"";
}

TEST(Escapes, AgreeWithTheModelAtEveryPosition) {
  // Mixes bytes that need escaping, bytes that pass unchanged, such as DEL and the slash, and both
  // valid and broken UTF-8. The cut-off E2 82 meets either a z or the end of the text.
  const std::string specials[] = {
      "\"",   "\\", "\n",       "\x1F",         "<",    ">",        "&",
      "\x7F", "/",  "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80"};
  for (const std::string& special : specials) {
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        const std::string text = std::string(at, 'a') + special + std::string(length - at, 'z');
        ASSERT_EQ(Quoted(text), ModelQuoted(text)) << testing::PrintToString(text);
      }
    }
  }
}

TEST(Escapes, AgreeWithTheModelOnRandomBytes) {
  std::mt19937 random(20240423);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 64, '\0');
    for (char& c : text) {
      // One draw serves twice: its low two bits decide between an arbitrary byte and a letter, and
      // the bits above the lowest eight supply the value. About one byte in four is therefore
      // arbitrary.
      const uint32_t pick = random();
      // Mostly ASCII letters, so that plain runs of every length occur.
      c = static_cast<char>(pick % 4 == 0 ? pick >> 8 : 'a' + (pick >> 8) % 26);
    }
    ASSERT_EQ(Quoted(text), ModelQuoted(text)) << testing::PrintToString(text);
  }
}

TEST(Escapes, WrittenStringsReadBackAsValidUtf8) {
  const std::string text = "caf\xC3\xA9 \xFF <\x01> \xE2\x80\xA8 \xF0\x9F\x98\x80";
  std::string back;
  ASSERT_TRUE(json::DecodeText(Quoted(text), back));
  EXPECT_EQ(back, "caf\xC3\xA9 \xEF\xBF\xBD <\x01> \xE2\x80\xA8 \xF0\x9F\x98\x80");
}

TEST(Writer, CompactStructure) {
  // Only keys and values are passed in; commas and colons come from the writer, also right after
  // an empty object or array, where the next element must still get its comma.
  json::Writer w;
  w.BeginObject();
  w.Key("msg_type");
  w.String("interactive");
  w.Key("list");
  w.BeginArray();
  w.Integer(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(false);
  w.EndArray();
  w.Key("a<b");
  w.Bool(true);
  w.Key("n");
  w.Number(2.5);
  w.EndObject();
  EXPECT_EQ(w.text(),
            R"({"msg_type":"interactive","list":[1,{},[],null,false],"a\u003cb":true,"n":2.5})");
  EXPECT_EQ(w.Take(),
            R"({"msg_type":"interactive","list":[1,{},[],null,false],"a\u003cb":true,"n":2.5})");
}

std::string NumberText(double value) {
  json::Writer w;
  w.Number(value);
  return w.Take();
}

// Digits stop as soon as the text reads back as the same double, so 0.1 is not spelled out to 17
// places. JSON has no infinity or NaN, so these become null, while negative zero keeps its sign.
TEST(Writer, NumbersInTheirShortestForm) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {8, "8"},
      {5.5, "5.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {123456789012, "123456789012"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.value), c.text);
  json::Writer w;
  w.BeginArray();
  // The smallest 64-bit integer has no positive counterpart, so code that negated first and
  // printed digits afterwards would overflow on it.
  w.Integer(std::numeric_limits<int64_t>::min());
  w.Integer(0);
  w.EndArray();
  EXPECT_EQ(w.text(), "[-9223372036854775808,0]");
}

TEST(Writer, NumbersReadBackExactly) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    const uint64_t bits = random();
    // Taking raw bits as the double spreads the samples over the whole range of exponents and both
    // signs, rather than over one interval. Infinities and NaN are skipped next, since they are
    // written as null.
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    double back = 0;
    ASSERT_TRUE(json::DecodeText(NumberText(value), back)) << NumberText(value);
    // Comparing bytes is stricter than ==, which would take -0 and 0 for equal.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << NumberText(value);
  }
}

TEST(Encode, GenericMembersInAscendingByteOrder) {
  json::Value value;
  ASSERT_TRUE(json::DecodeText(
      R"({"b":1,"a":{"d":[1,{"z":null,"y":true}],"c":"x"},"B":[],"\u00e9":{},"":"e"})", value));
  // Sorting applies inside nested objects too, so y precedes z, while list elements keep their
  // order. The key given as an escape in the input comes out as the plain character, and its first
  // byte, C3, places it after b.
  EXPECT_EQ(json::Encode(value),
            R"({"":"e","B":[],"a":{"c":"x","d":[1,{"y":true,"z":null}]},"b":1,"é":{}})");
  EXPECT_EQ(json::Encode(json::Value{}), "null");
  // An empty handle differs from an object without members: the former writes null, the latter {}
  // as in the case above.
  EXPECT_EQ(json::Encode(json::Value{json::Object{}}), "null") << "no object";
  EXPECT_EQ(json::Encode(json::Value{json::List{}}), "null") << "no list";
  EXPECT_EQ(json::Encode(json::Value{std::string("<")}), R"("\u003c")");
}

TEST(Encode, InsideAWriter) {
  json::Value value;
  ASSERT_TRUE(json::DecodeText(R"({"k":[true]})", value));
  json::Writer w;
  w.BeginArray();
  json::Write(w, value);
  json::Write(w, value);
  w.EndArray();
  EXPECT_EQ(w.text(), R"([{"k":[true]},{"k":[true]}])");
}

// A record decoded from a generic object written back out: keys that select
// the same field apply in byte order, so the one sorting last wins.
struct Instance {
  std::string InstanceID;
  json::Value LaunchTime;
};

json::Status Decode(json::Cursor value, Instance& out) {
  static constexpr std::array kFields{json::field<&Instance::InstanceID>("instanceId"),
                                      json::field<&Instance::LaunchTime>("launchTime")};
  return json::DecodeRecord(value, out, kFields);
}

TEST(Encode, RoundTripIntoARecord) {
  const struct {
    std::string object, instanceId;
  } cases[] = {
      {R"({"instanceId":"exact","INSTANCEID":"upper"})", "exact"},  // "I" < "i"
      {R"({"instanceid":"lower","instanceId":"exact"})", "lower"},  // "instanceI" < "instancei"
      {R"({"InstanceId":"i-1","instanceId":null})", "i-1"},         // a later null leaves
      {R"({"instanceId":null})", ""},
  };
  for (const auto& c : cases) {
    json::Object object;
    ASSERT_TRUE(json::DecodeText(c.object, object));
    Instance instance;
    // The generic object has already sorted its members, so the record sees byte order, not the
    // order of the source text. That is why exact wins in the first case although it was written
    // first.
    ASSERT_TRUE(json::DecodeText(json::Encode(json::Value{object}), instance)) << c.object;
    EXPECT_EQ(instance.InstanceID, c.instanceId) << c.object;
  }
  json::Object object;
  ASSERT_TRUE(json::DecodeText(R"({"launchTime":1713842380999,"instanceId":5})", object));
  Instance instance;
  auto status = json::DecodeText(json::Encode(json::Value{object}), instance);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, R"(cannot decode number as string in field "instanceId")");
  ASSERT_TRUE(json::DecodeText(R"({"launchTime":1713842380999})", instance));
  // The field is generic, so it takes a number as readily as a string. The value is far below 2 to
  // the 53rd, so a double holds it exactly and the comparison needs no tolerance.
  EXPECT_EQ(*instance.LaunchTime.number(), 1713842380999);
}

}  // namespace
