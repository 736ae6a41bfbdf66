// AWS partitions: which one a region belongs to, and what differs between
// them (the DNS suffix of every service host, the console's host), as the
// AWS SDKs' partitions.json defines them.
//
// The SDKs choose a partition by an exact region name first, then by the
// first partition whose regionRegex matches, else `aws`. Each regionRegex is
// of one shape, `^(PREFIX|PREFIX...)\-\w+\-\d+$`; it is matched by hand here
// rather than by std::regex, which would be compiled at every lookup or
// kept for the process, for eight short patterns that a loop over a name
// decides in a few comparisons.
#pragma once

#include <string_view>

namespace partitions {

struct Partition {
  std::string_view id;           // "aws", "aws-cn", "aws-us-gov", ...
  std::string_view dnsSuffix;    // "amazonaws.com", "amazonaws.com.cn", ...
  std::string_view consoleHost;  // "console.aws.amazon.com"; empty: none known
};

// The partition of `region` ("cn-north-1" → aws-cn); a name that no
// partition claims is taken as `aws`, as the SDKs take it.
const Partition& Of(std::string_view region);

}  // namespace partitions
