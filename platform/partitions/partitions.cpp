#include "platform/partitions/partitions.h"

#include <algorithm>
#include <array>
#include <span>

namespace partitions {
namespace {

// A partition with what picks it: its regions' name prefixes (the
// alternatives of its regionRegex) and the names that match it exactly
// without fitting the pattern (its global pseudo-regions).
struct Entry {
  Partition partition;
  std::span<const std::string_view> prefixes;
  std::string_view global;
};

constexpr std::array<std::string_view, 9> kAwsPrefixes{"us", "eu", "ap", "sa", "ca",
                                                       "me", "af", "il", "mx"};
constexpr std::array<std::string_view, 1> kCnPrefixes{"cn"};
constexpr std::array<std::string_view, 1> kUsGovPrefixes{"us-gov"};
constexpr std::array<std::string_view, 1> kIsoPrefixes{"us-iso"};
constexpr std::array<std::string_view, 1> kIsoBPrefixes{"us-isob"};
constexpr std::array<std::string_view, 1> kIsoEPrefixes{"eu-isoe"};
constexpr std::array<std::string_view, 1> kIsoFPrefixes{"us-isof"};
constexpr std::array<std::string_view, 1> kEuscPrefixes{"eusc-de"};

constexpr std::array<Entry, 8> kEntries{{
    {{"aws", "amazonaws.com", "console.aws.amazon.com"}, kAwsPrefixes, "aws-global"},
    {{"aws-cn", "amazonaws.com.cn", "console.amazonaws.cn"}, kCnPrefixes, "aws-cn-global"},
    {{"aws-us-gov", "amazonaws.com", "console.amazonaws-us-gov.com"},
     kUsGovPrefixes,
     "aws-us-gov-global"},
    {{"aws-iso", "c2s.ic.gov", ""}, kIsoPrefixes, "aws-iso-global"},
    {{"aws-iso-b", "sc2s.sgov.gov", ""}, kIsoBPrefixes, "aws-iso-b-global"},
    {{"aws-iso-e", "cloud.adc-e.uk", ""}, kIsoEPrefixes, "aws-iso-e-global"},
    {{"aws-iso-f", "csp.hci.ic.gov", ""}, kIsoFPrefixes, "aws-iso-f-global"},
    {{"aws-eusc", "amazonaws.eu", ""}, kEuscPrefixes, ""},
}};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// `\w+\-\d+$`: a word, a hyphen, then digits to the end.
bool IsWordThenNumber(std::string_view rest) {
  const std::size_t hyphen = rest.find('-');
  if (hyphen == 0 || hyphen == std::string_view::npos) return false;
  const std::string_view word = rest.substr(0, hyphen);
  const std::string_view number = rest.substr(hyphen + 1);
  return std::ranges::all_of(word, IsWordChar) && !number.empty() &&
         std::ranges::all_of(number, IsDigit);
}

// `^(PREFIX|...)\-\w+\-\d+$`.
bool MatchesPattern(const Entry& entry, std::string_view region) {
  return std::ranges::any_of(entry.prefixes, [&](std::string_view prefix) {
    return region.size() > prefix.size() && region.starts_with(prefix) &&
           region[prefix.size()] == '-' && IsWordThenNumber(region.substr(prefix.size() + 1));
  });
}

}  // namespace

const Partition& Of(std::string_view region) {
  for (const Entry& entry : kEntries) {
    if (!entry.global.empty() && region == entry.global) return entry.partition;
  }
  for (const Entry& entry : kEntries) {
    if (MatchesPattern(entry, region)) return entry.partition;
  }
  return kEntries.front().partition;
}

}  // namespace partitions
