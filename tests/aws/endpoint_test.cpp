// Service addresses by region and FIPS setting. The expected hosts are
// those botocore's endpoint rules resolve for the same region and setting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/aws/request.h"

namespace {

constexpr aws::Service kSecretsManager{"secretsmanager", "AWS_ENDPOINT_URL_SECRETS_MANAGER",
                                       "secretsmanager"};
constexpr aws::Service kSqs{"sqs", "AWS_ENDPOINT_URL_SQS", "sqs", true};

struct EndpointCase {
  const char* region;
  const char* fips;  // AWS_USE_FIPS_ENDPOINT; nullptr: unset
  const char* secretsManager;
  const char* sqs;
};

class Endpoints : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"AWS_USE_FIPS_ENDPOINT", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SECRETS_MANAGER",
          "AWS_ENDPOINT_URL_SQS", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
      unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Endpoints, AreTheSdksByPartitionAndFipsSetting) {
  const EndpointCase cases[] = {
      {"us-east-1", nullptr, "https://secretsmanager.us-east-1.amazonaws.com/",
       "https://sqs.us-east-1.amazonaws.com/"},
      {"us-east-1", "true", "https://secretsmanager-fips.us-east-1.amazonaws.com/",
       "https://sqs-fips.us-east-1.amazonaws.com/"},
      {"ca-west-1", "True", "https://secretsmanager-fips.ca-west-1.amazonaws.com/",
       "https://sqs-fips.ca-west-1.amazonaws.com/"},
      {"cn-north-1", "false", "https://secretsmanager.cn-north-1.amazonaws.com.cn/",
       "https://sqs.cn-north-1.amazonaws.com.cn/"},
      {"cn-northwest-1", "true", "https://secretsmanager-fips.cn-northwest-1.amazonaws.com.cn/",
       "https://sqs-fips.cn-northwest-1.amazonaws.com.cn/"},
      {"us-gov-west-1", "", "https://secretsmanager.us-gov-west-1.amazonaws.com/",
       "https://sqs.us-gov-west-1.amazonaws.com/"},
      {"us-gov-east-1", "TRUE", "https://secretsmanager-fips.us-gov-east-1.amazonaws.com/",
       "https://sqs.us-gov-east-1.amazonaws.com/"},
      {"us-isob-east-1", nullptr, "https://secretsmanager.us-isob-east-1.sc2s.sgov.gov/",
       "https://sqs.us-isob-east-1.sc2s.sgov.gov/"},
      {"eu-isoe-west-1", "true", "https://secretsmanager-fips.eu-isoe-west-1.cloud.adc-e.uk/",
       "https://sqs-fips.eu-isoe-west-1.cloud.adc-e.uk/"},
      {"eusc-de-east-1", nullptr, "https://secretsmanager.eusc-de-east-1.amazonaws.eu/",
       "https://sqs.eusc-de-east-1.amazonaws.eu/"},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " FIPS " + (c.fips ? c.fips : "unset"));
    if (c.fips)
      setenv("AWS_USE_FIPS_ENDPOINT", c.fips, 1);
    else
      unsetenv("AWS_USE_FIPS_ENDPOINT");
    EXPECT_EQ(aws::Endpoint(kSecretsManager, c.region).value_or("failed"), c.secretsManager);
    EXPECT_EQ(aws::Endpoint(kSqs, c.region).value_or("failed"), c.sqs);
  }
}

// The service's own variable, then the general one, win over the region
// and FIPS; a trailing slash is not doubled.
TEST_F(Endpoints, TheEndpointVariablesWin) {
  setenv("AWS_USE_FIPS_ENDPOINT", "true", 1);
  setenv("AWS_ENDPOINT_URL", "https://aws.local.example//", 1);
  EXPECT_EQ(aws::Endpoint(kSqs, "cn-north-1").value_or(""), "https://aws.local.example/");
  setenv("AWS_ENDPOINT_URL_SQS", "https://vpce-1.sqs.cn-north-1.vpce.amazonaws.com.cn", 1);
  EXPECT_EQ(aws::Endpoint(kSqs, "cn-north-1").value_or(""),
            "https://vpce-1.sqs.cn-north-1.vpce.amazonaws.com.cn/");
  EXPECT_EQ(aws::Endpoint(kSecretsManager, "cn-north-1").value_or(""),
            "https://aws.local.example/");
}

TEST_F(Endpoints, RegionAndFipsSettingAreReadAsTheSdksReadThem) {
  EXPECT_EQ(aws::Region().error().kind, "ConfigError");
  setenv("AWS_DEFAULT_REGION", "cn-north-1", 1);
  EXPECT_EQ(aws::Region().value_or(""), "cn-north-1");
  setenv("AWS_REGION", "us-gov-west-1", 1);
  EXPECT_EQ(aws::Region().value_or(""), "us-gov-west-1");

  for (const char* malformed : {"yes", "1", "on", " true", "truee"}) {
    SCOPED_TRACE(malformed);
    setenv("AWS_USE_FIPS_ENDPOINT", malformed, 1);
    auto fips = aws::UseFipsEndpoint();
    ASSERT_FALSE(fips.has_value());
    EXPECT_EQ(fips.error().kind, "ConfigError");
    EXPECT_NE(fips.error().message.find("AWS_USE_FIPS_ENDPOINT"), std::string::npos);
    EXPECT_FALSE(aws::Endpoint(kSqs, "us-east-1").has_value());
  }
}

}  // namespace
