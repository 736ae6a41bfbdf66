// Region names to partitions, as the AWS SDKs choose them.
#include "platform/partitions/partitions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RegionCase {
  std::string region;
  std::string partition;
  std::string dnsSuffix;
  std::string consoleHost;
};

void PrintTo(const RegionCase& c, std::ostream* os) {
  *os << c.region;
}

class PartitionOfRegion : public testing::TestWithParam<RegionCase> {};

TEST_P(PartitionOfRegion, IsTheOneTheSdksChoose) {
  const partitions::Partition& partition = partitions::Of(GetParam().region);
  EXPECT_EQ(partition.id, GetParam().partition);
  EXPECT_EQ(partition.dnsSuffix, GetParam().dnsSuffix);
  EXPECT_EQ(partition.consoleHost, GetParam().consoleHost);
}

const RegionCase kCases[] = {
    {"us-east-1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"eu-west-1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"il-central-1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"mx-central-1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"ap-southeast-5", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"aws-global", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"cn-north-1", "aws-cn", "amazonaws.com.cn", "console.amazonaws.cn"},
    {"cn-northwest-1", "aws-cn", "amazonaws.com.cn", "console.amazonaws.cn"},
    {"aws-cn-global", "aws-cn", "amazonaws.com.cn", "console.amazonaws.cn"},
    // Begins with "us-" but is not of the commercial partition's shape.
    {"us-gov-west-1", "aws-us-gov", "amazonaws.com", "console.amazonaws-us-gov.com"},
    {"us-gov-east-1", "aws-us-gov", "amazonaws.com", "console.amazonaws-us-gov.com"},
    {"us-iso-east-1", "aws-iso", "c2s.ic.gov", ""},
    {"us-isob-east-1", "aws-iso-b", "sc2s.sgov.gov", ""},
    {"eu-isoe-west-1", "aws-iso-e", "cloud.adc-e.uk", ""},
    {"us-isof-south-1", "aws-iso-f", "csp.hci.ic.gov", ""},
    {"eusc-de-east-1", "aws-eusc", "amazonaws.eu", ""},
    // No partition claims these: the SDKs take them as commercial.
    {"xx-new-1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"cn-north", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"cn-north-1a", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"cn--1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"CN-NORTH-1", "aws", "amazonaws.com", "console.aws.amazon.com"},
    {"", "aws", "amazonaws.com", "console.aws.amazon.com"},
};

INSTANTIATE_TEST_SUITE_P(Regions, PartitionOfRegion, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RegionCase>& info) {
                           std::string name;
                           for (const char c : info.param.region) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name.empty() ? std::string("empty") : name;
                         });

}  // namespace
