#include "platform/numtext/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using numtext::FormatCompact;
using numtext::FormatPlain;
using numtext::ParseFloat;
using numtext::ParseInt;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

struct FormatCase {
  double value;
  std::string text;
};

TEST(FormatCompact, SwitchesToExponentFormOutsideMinusFourToFive) {
  const FormatCase cases[] = {
      {8, "8"},
      {5.5, "5.5"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {999999.5, "999999.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {-0.000015, "-1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {kMax, "1.7976931348623157e+308"},
      {kTiny, "5e-324"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCompact(c.value), c.text) << c.text;
}

TEST(FormatPlain, NeverUsesExponentForm) {
  const FormatCase cases[] = {
      {8, "8"},
      {5.5, "5.5"},
      {2.0, "2"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1000000, "1000000"},
      {1e21, "1000000000000000000000"},
      {1.25e20, "125000000000000000000"},
      {0.0000001, "0.0000001"},
      {-1.5e-7, "-0.00000015"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {kMax, "17976931348623157" + std::string(292, '0')},
      {kTiny, "0." + std::string(323, '0') + "5"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlain(c.value), c.text) << c.text;
}

// Both forms must read back as the very same value, across all magnitudes
// and digit counts; random bit patterns reach them all.
TEST(FormatNumbers, ReadBackExactly) {
  std::mt19937_64 random(20240423);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    for (const std::string& text : {FormatCompact(value), FormatPlain(value)}) {
      const auto parsed = ParseFloat(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      ASSERT_EQ(std::bit_cast<uint64_t>(*parsed), std::bit_cast<uint64_t>(value)) << text;
    }
  }
}

struct ParseCase {
  std::string text;
  double value;
};

void ExpectParsesTo(const ParseCase& c) {
  const auto parsed = ParseFloat(c.text);
  ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
  if (std::isnan(c.value)) {
    EXPECT_TRUE(std::isnan(*parsed)) << c.text;
  } else {
    // Bitwise, so that the sign of zero counts.
    EXPECT_EQ(std::bit_cast<uint64_t>(*parsed), std::bit_cast<uint64_t>(c.value))
        << c.text << " gave " << *parsed;
  }
}

TEST(ParseFloat, AcceptsDecimalForms) {
  const ParseCase cases[] = {
      {"7", 7},
      {"7.5", 7.5},
      {".5", 0.5},
      {"5.", 5},
      {"+7", 7},
      {"-7.5", -7.5},
      {"0", 0},
      {"-0", -0.0},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"25e-1", 2.5},
      {"1_0", 10},
      {"1_000", 1000},
      {"1_0.2_5e1_0", 10.25e10},
      {"1.7976931348623158e308", kMax},
      {"0e99999999999999999999", 0},
  };
  for (const auto& c : cases) ExpectParsesTo(c);
}

TEST(ParseFloat, AcceptsHexadecimalForms) {
  const ParseCase cases[] = {
      {"0x1.cp2", 7},       {"0X1.CP2", 7},
      {"-0x1.cp2", -7},     {"0x_1p0", 1},
      {"0xA_Bp0", 171},     {"0x.8p1", 1},
      {"0x1P+2", 4},        {"0x1p-2", 0.25},
      {"0x1_0p1_0", 16384}, {"0x1.fffffffffffffp1023", kMax},
      {"0x1p-1074", kTiny},
  };
  for (const auto& c : cases) ExpectParsesTo(c);
}

TEST(ParseFloat, AcceptsWordsInAnyCase) {
  const ParseCase cases[] = {
      {"NaN", kNaN},   {"nan", kNaN},       {"NAN", kNaN},      {"inf", kInf},        {"Inf", kInf},
      {"-Inf", -kInf}, {"+Infinity", kInf}, {"iNfInItY", kInf}, {"-INFINITY", -kInf},
  };
  for (const auto& c : cases) ExpectParsesTo(c);
}

// The exact midpoint between 0 and the smallest subnormal, 2^-1075.
const std::string kHalfTiny =
    "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818"
    "0817996189898282347722858865463328355177969898199387398005390939063150356595155702263922908"
    "5839244910518443593180284993653615250031937045767824921936562366986365848075700158576926990"
    "3706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485"
    "4999770965994704540208281662262378573934507363390079677619305775067401763246736009689513405"
    "3553745851666113422376667860416215968046191446729184030053005753084904876539171138659164623"
    "9524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455"
    "5072551893136908362547791869486679949683240497058210285131854513962138377228261454376934125"
    "32098591327667236328125e-324";

// The exact midpoint between 1 and the next double, 1 + 2^-53.
const std::string kHalfAboveOne = "1.00000000000000011102230246251565404236316680908203125";

TEST(ParseFloat, RoundsToNearestEvenAlsoBelowTheNormalRange) {
  const ParseCase cases[] = {
      {"4.9e-324", kTiny},
      {"2.5e-324", kTiny},
      {"2.4e-324", 0},
      {"1e-310", 1e-310},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999", 0},
      {"-1e-99999999999999999999", -0.0},
      {"0x1p-1075", 0},
      {"0x1.8p-1075", kTiny},
      {"0x1p-99999999999999999999", 0},
      {kHalfTiny, 0},
      {"-" + kHalfTiny, -0.0},
      {kHalfTiny.substr(0, kHalfTiny.size() - 5) + "1e-324", kTiny},
      {kHalfAboveOne, 1},
      {kHalfAboveOne + std::string(70, '0') + "1", std::nextafter(1.0, 2.0)},
      {"0." + std::string(1000, '0') + "1e1001", 1},
  };
  for (const auto& c : cases) ExpectParsesTo(c);
}

struct ErrorCase {
  std::string text;
  std::string message;
};

void ExpectRefused(const ErrorCase& c) {
  const auto parsed = ParseFloat(c.text);
  ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << *parsed;
  EXPECT_EQ(parsed.error().kind, "NumError");
  EXPECT_EQ(parsed.error().message, c.message);
}

TEST(ParseFloat, RefusesMalformedText) {
  const std::string malformed[] = {
      "",        " 7",     "7 ",      "_10",       "10_",     "1__0",    "1_.5",    "1._5",
      "1e_5",    "1_e5",   "1e5_",    "1e+_5",     "-_1",     "_",       "0x7",     "0x1.8",
      "0x1.8e1", "0x",     "0xp1",    "0x.p1",     "0x_p1",   "0x__1p0", "0x_.8p0", "0x1_p0",
      "0x1p",    "0x1p_1", "0x1p+",   "0_x1p0",    "0x1p1.5", "0xgp0",   "+nan",    "-nan",
      "nan1",    "infin",  "infinit", "infinityy", "+-1",     "--1",     "-",       "+",
      ".",       "..5",    "1.2.3",   "e5",        "1e",      "1e+",     "1e5.5",   "1,5",
      "0b101",   "1f",     "1d",      "\xd9\xa1",
  };
  for (const auto& text : malformed) {
    ExpectRefused({text, "parsing \"" + text + "\": invalid syntax"});
  }
}

TEST(ParseFloat, RefusesValuesThatRoundToInfinity) {
  const std::string tooLarge[] = {
      "1e400",
      "-1e400",
      "1.7976931348623159e308",
      "0x1p1024",
      "-0x1p1024",
      "0x1.fffffffffffff8p1023",
      "1e99999999999999999999",
      "0x1p99999999999999999999",
      std::string(800, '9'),
  };
  for (const auto& text : tooLarge) {
    ExpectRefused({text, "parsing \"" + text + "\": value out of range"});
  }
}

TEST(ParseFloat, QuotesTheInputSafelyForALogLine) {
  ExpectRefused({"7\n", R"(parsing "7\n": invalid syntax)"});
  ExpectRefused({"a\"b\\c\rd\te\x01\x7f", R"(parsing "a\"b\\c\rd\te\x01\x7f": invalid syntax)"});
}

TEST(ParseInt, AcceptsSignedDecimalIntegers) {
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"007", 7},
      {"1713842380999", 1713842380999},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, value] : cases) {
    const auto parsed = ParseInt(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(ParseInt, RefusesOtherText) {
  const ErrorCase cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"+-5", R"(parsing "+-5": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {"1.0", R"(parsing "1.0": invalid syntax)"},
      {"1e3", R"(parsing "1e3": invalid syntax)"},
      {"1_0", R"(parsing "1_0": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseInt(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, "NumError");
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

}  // namespace
