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

// http:// only for this machine, in the forms local tools use; anything
// that merely looks like it (a longer name, user information, another
// address form) is refused, as is an address without a scheme.
TEST_F(Endpoints, PlainHttpOnlyForThisMachine) {
  for (const char* local :
       {"http://127.0.0.1:4566", "http://127.255.0.9/", "HTTP://LocalHost:5000", "http://localhost",
        "http://[::1]:8080/", "https://10.0.0.7", "HTTPS://secrets.example"}) {
    SCOPED_TRACE(local);
    setenv("AWS_ENDPOINT_URL_SQS", local, 1);
    EXPECT_TRUE(aws::Endpoint(kSqs, "us-east-1").has_value());
  }
  unsetenv("AWS_ENDPOINT_URL_SQS");
  for (const char* remote :
       {"http://sqs.example", "http://127.0.0.1.example", "http://127.0.0.1@sqs.example",
        "http://user@127.0.0.1", "http://127.0.0.1:80@sqs.example", "http://127.0.0.1\\@x",
        "http://localhost.example", "http://[::2]", "http://[::1].example", "http://128.0.0.1",
        "http://127.1", "http://127.0.0.01", "http://0x7f.0.0.1", "http://127.0.0.1:http",
        "http://127.0.0.1?x", "sqs.example", "127.0.0.1:4566", "ftp://127.0.0.1",
        "http:/127.0.0.1"}) {
    SCOPED_TRACE(remote);
    setenv("AWS_ENDPOINT_URL", remote, 1);
    auto endpoint = aws::Endpoint(kSqs, "us-east-1");
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().kind, "ConfigError");
    EXPECT_EQ(endpoint.error().message.find(remote), std::string::npos);
    EXPECT_TRUE(endpoint.error().message.starts_with("AWS_ENDPOINT_URL is not an https:// address"))
        << endpoint.error().message;
  }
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
