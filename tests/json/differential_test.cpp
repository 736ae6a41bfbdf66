// The reader against a well-kept independent parser (nlohmann/json), on
// generated texts, mutations of them, and samples.
//
// Compared: whether a text is accepted (ours: it parses and builds into a
// generic value, so a number too large for a double counts as rejected, as it
// does there), and for accepted texts the whole tree: kinds, strings byte for
// byte, numbers as doubles (theirs keeps integers as integers; converted, an
// integer rounds to the same nearest double as its decimal text does), object
// keys and member order (both keep members sorted by bytes, and both keep the
// later of a duplicate key).
//
// Excluded, because the two sets of rules differ on purpose:
//  - bytes outside valid UTF-8 and unpaired surrogate escapes: theirs rejects
//    the text, ours replaces them with U+FFFD;
//  - a byte order mark at the start: theirs skips it, ours rejects it;
//  - nesting near our limit of 10000 levels: theirs has no limit. Generated
//    texts stay far below it.
// Mutations insert only ASCII, and texts that end up outside valid UTF-8 or
// with an unpaired surrogate escape are skipped.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "platform/json/reader.h"

namespace {

using Theirs = nlohmann::json;

// ---- what is excluded ----

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > text.size()) return false;
    uint32_t cp = need == 1 ? c : need == 4 ? c & 0x07 : need == 3 ? c & 0x0F : c & 0x1F;
    for (size_t k = 1; k < need; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += need;
  }
  return true;
}

// Treats every backslash as the start of an escape: outside strings a
// backslash makes both parsers reject the text anyway.
bool HasUnpairedSurrogateEscape(std::string_view text) {
  const auto unitAt = [&](size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    char* end = nullptr;
    const std::string hex(text.substr(i + 2, 4));
    const long unit = std::strtol(hex.c_str(), &end, 16);
    return end == hex.c_str() + 4 ? unit : -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = unitAt(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = unitAt(i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 6;
    }
    ++i;  // past the escaped character
  }
  return false;
}

bool Comparable(std::string_view text) {
  return IsValidUtf8(text) && !HasUnpairedSurrogateEscape(text) &&
         !text.starts_with("\xEF\xBB\xBF");
}

// ---- comparing ----

// Empty when the trees agree, else where and how they differ.
std::string Difference(const json::Value& ours, const Theirs& theirs, const std::string& path) {
  const auto differ = [&](const std::string& what) { return path + ": " + what; };
  switch (ours.kind()) {
    case json::Kind::Null:
      return theirs.is_null() ? "" : differ("null vs " + theirs.dump());
    case json::Kind::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == *ours.boolean()
                 ? ""
                 : differ("bool vs " + theirs.dump());
    case json::Kind::Number:
      return theirs.is_number() && theirs.get<double>() == *ours.number()
                 ? ""
                 : differ(std::to_string(*ours.number()) + " vs " + theirs.dump());
    case json::Kind::Text:
      return theirs.is_string() && theirs.get<std::string>() == *ours.text()
                 ? ""
                 : differ("string vs " + theirs.dump());
    case json::Kind::List: {
      const auto& items = (*ours.list())->items;
      if (!theirs.is_array() || theirs.size() != items.size())
        return differ("array vs " + theirs.dump());
      for (size_t i = 0; i < items.size(); ++i) {
        if (auto d = Difference(items[i], theirs[i], path + "[" + std::to_string(i) + "]");
            !d.empty()) {
          return d;
        }
      }
      return "";
    }
    case json::Kind::Object: {
      const auto& members = (*ours.object())->members;
      if (!theirs.is_object() || theirs.size() != members.size())
        return differ("object vs " + theirs.dump());
      size_t i = 0;
      for (const auto& [key, value] : theirs.items()) {
        if (members[i].key != key) return differ("key " + members[i].key + " vs " + key);
        if (auto d = Difference(members[i].value, value, path + "." + key); !d.empty()) return d;
        ++i;
      }
      return "";
    }
  }
  return differ("unknown kind");
}

// Empty when both accept and build the same tree, or both reject.
std::string Disagreement(const std::string& text) {
  json::Value ours;
  const bool weAccept = json::DecodeText(text, ours).has_value();
  const Theirs theirs = Theirs::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool theyAccept = !theirs.is_discarded();
  if (weAccept != theyAccept) {
    return std::string(weAccept ? "only we accept" : "only they accept");
  }
  return weAccept ? Difference(ours, theirs, "$") : "";
}

// ---- generating ----

// A small deterministic generator of JSON-like texts: mostly valid, with
// whitespace, escapes, non-ASCII characters, numbers of every shape and
// duplicate keys.
struct Generator {
  std::mt19937 random;

  uint32_t Below(uint32_t n) { return random() % n; }
  template <size_t N>
  const char* Pick(const char* const (&choices)[N]) {
    return choices[Below(N)];
  }

  std::string Space() {
    static constexpr const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return Pick(kSpaces);
  }

  std::string Digits(uint32_t most) {
    std::string digits(1 + Below(most), '0');
    for (char& d : digits) d = static_cast<char>('0' + Below(10));
    return digits;
  }

  std::string Number() {
    std::string n = Below(3) == 0 ? "-" : "";
    n += Below(4) == 0
             ? "0"
             : std::to_string(1 + Below(9)) + (Below(2) ? Digits(Below(4) == 0 ? 25 : 6) : "");
    if (Below(3) == 0) n += "." + Digits(Below(4) == 0 ? 30 : 5);
    if (Below(3) == 0) {
      static constexpr const char* kMarks[] = {"e", "E", "e+", "e-", "E-"};
      n += Pick(kMarks);
      static constexpr const char* kExponents[] = {"0",   "5",   "22",  "99",  "307", "308",
                                                   "309", "323", "324", "330", "400"};
      n += Pick(kExponents);
    }
    return n;
  }

  std::string String() {
    static constexpr const char* kPieces[] = {"a",
                                              "key",
                                              "Key",
                                              "x y",
                                              "\\\"",
                                              "\\\\",
                                              "\\/",
                                              "\\b",
                                              "\\f",
                                              "\\n",
                                              "\\r",
                                              "\\t",
                                              "\\u0000",
                                              "\\u001f",
                                              "\\u00e9",
                                              "\\u20AC",
                                              "\\uD83D\\uDE00",
                                              "\\uDBFF\\uDFFF",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              "\xE2\x80\xA8",
                                              "\x7F",
                                              "<&>",
                                              "abcdefghijklmnopqrstuvwxyz0123456789"};
    std::string s = "\"";
    for (uint32_t n = Below(6); n > 0; --n) s += Pick(kPieces);
    return s + "\"";
  }

  std::string Value(int depth) {
    const uint32_t kind = Below(depth > 0 ? 9 : 6);
    switch (kind) {
      case 0:
        return "null";
      case 1:
        return Below(2) ? "true" : "false";
      case 2:
      case 3:
        return Number();
      case 4:
      case 5:
        return String();
      case 6:
      case 7: {
        std::string array = "[" + Space();
        for (uint32_t n = Below(5), i = 0; i < n; ++i) {
          array += (i ? "," + Space() : "") + Value(depth - 1) + Space();
        }
        return array + "]";
      }
      default: {
        static constexpr const char* kKeys[] = {"\"a\"", "\"b\"",       "\"A\"",
                                                "\"\"",  "\"\\u0061\"", "\"long key\""};
        std::string object = "{" + Space();
        for (uint32_t n = Below(5), i = 0; i < n; ++i) {
          object += (i ? "," + Space() : "") + std::string(Below(2) ? Pick(kKeys) : String()) +
                    Space() + ":" + Space() + Value(depth - 1) + Space();
        }
        return object + "}";
      }
    }
  }

  // One random change of a byte: deleted, replaced, inserted or doubled;
  // or the text cut short.
  std::string Mutate(std::string text) {
    static constexpr char kBytes[] = "{}[]\",:\\ 0123456789.-+eEtrufalsn\x01\tux";
    if (text.empty()) return std::string(1, kBytes[Below(sizeof kBytes - 1)]);
    const size_t at = Below(static_cast<uint32_t>(text.size()));
    switch (Below(5)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text[at] = kBytes[Below(sizeof kBytes - 1)];
        break;
      case 2:
        text.insert(at, 1, kBytes[Below(sizeof kBytes - 1)]);
        break;
      case 3:
        text.insert(at, 1, text[at]);
        break;
      default:
        text.resize(at);
        break;
    }
    return text;
  }
};

TEST(Differential, GeneratedTextsAndMutations) {
  Generator generator{std::mt19937(8259)};
  int compared = 0, accepted = 0, rejected = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = generator.Space() + generator.Value(4) + generator.Space();
    for (int mutation = 0; mutation < 4; ++mutation) {
      if (Comparable(text)) {
        const std::string disagreement = Disagreement(text);
        ASSERT_EQ(disagreement, "") << testing::PrintToString(text);
        ++compared;
        (Theirs::accept(text) ? accepted : rejected)++;
      }
      text = generator.Mutate(std::move(text));
    }
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(rejected, 3000);
  EXPECT_GT(compared, 12000);
}

TEST(Differential, Samples) {
  std::ifstream in(JSON_TEST_DATA "/finding.json");
  std::stringstream finding;
  finding << in.rdbuf();
  const std::string samples[] = {
      finding.str(),
      R"({"a":1,"a":2,"b":{"a":[1,2],"a":null}})",
      R"([1e308, 1.7976931348623157e308, 1.7976931348623159e308])",
      R"([4.9e-324, 2e-324, 1e-400, -0, -0.0, 0e-5])",
      R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([9007199254740993, 9007199254740995, 1e23, 8.98846567431158e307])",
      "\"\\uD83D\\uDE00 \xF0\x9F\x98\x80 \\u00e9 \xC3\xA9\"",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : samples) {
    ASSERT_TRUE(Comparable(text));
    EXPECT_EQ(Disagreement(text), "") << text.substr(0, 80);
  }
}

// Numbers on their own against the C library's correctly rounded strtod:
// equal wherever strtod gives a finite value, and a RangeError exactly where
// it overflows to an infinity.
TEST(Differential, NumbersAgainstStrtod) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  Generator generator{std::mt19937(754)};
  const std::string edges[] = {"2.2250738585072011e-308",
                               "2.2250738585072012e-308",
                               "4.9406564584124654e-324",
                               "2.4703282292062328e-324",
                               "1.7976931348623158e308",
                               "1.79769313486231580793728971405301e308",
                               "0.5e-323",
                               "123e-326"};
  for (int i = 0; i < 20000 + static_cast<int>(std::size(edges)); ++i) {
    const std::string lexeme =
        i < static_cast<int>(std::size(edges)) ? edges[i] : generator.Number();
    double ours = 0;
    auto status = json::DecodeText(lexeme, ours);
    const double theirs = std::strtod(lexeme.c_str(), nullptr);
    if (std::isinf(theirs)) {
      ASSERT_FALSE(status) << lexeme;
      EXPECT_EQ(status.error().kind, "RangeError");
    } else {
      ASSERT_TRUE(status) << lexeme << ": " << status.error().message;
      ASSERT_EQ(ours, theirs) << lexeme;
      ASSERT_EQ(std::signbit(ours), std::signbit(theirs)) << lexeme;
    }
  }
}

}  // namespace
