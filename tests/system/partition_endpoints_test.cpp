// The Secrets Manager request of every AWS partition: the built function as
// a process, the local service answering only at the host the region must
// reach (any other name meets the webhook's certificate and fails), and
// the signature checked for the region.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/system/secrets_fixture.h"

namespace systemtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FindHeader;
using testsupport::Operation;
using testsupport::QueuedInvocation;

constexpr char kStoredKey[] = "d1e2f3a4-stored-key-0042";

QueuedInvocation Delivered() {
  QueuedInvocation invocation;
  invocation.requestId = "one";
  invocation.payload =
      SnsPayload(Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8)"));
  return invocation;
}

struct EndpointCase {
  std::string name;
  std::vector<std::string> env;  // the region's and endpoints' variables
  std::string region;            // the signature's
  std::string host;              // where the request must go
};

class PartitionEndpoints : public SecretsTest {
 protected:
  // The secrets environment with the region's variables of `c` alone.
  std::vector<std::string> RegionEnvironment(const std::vector<std::string>& env) const {
    std::vector<std::string> all = SecretsEnvironment("1");
    std::erase(all, std::string("AWS_REGION=") + kRegion);
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }

  // Serves the card with the service answering at `host` alone.
  testsupport::ProcessResult RunAt(const std::string& host, const std::vector<std::string>& env) {
    secrets_ = std::make_unique<testsupport::TlsWebhook>(ca_->IssueServer(host));
    proxy_->Route(host, secrets_->Port());
    secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey))});
    return Run({Delivered()}, RegionEnvironment(env));
  }

  nlohmann::json OnlyErrorRecord() const {
    auto posts = api_->Posts();
    EXPECT_EQ(posts.size(), 1u);
    if (posts.empty()) return {};
    EXPECT_EQ(posts[0].operation, Operation::Error);
    return nlohmann::json::parse(posts[0].body, nullptr, false);
  }
};

TEST_F(PartitionEndpoints, ReachesTheServiceOfTheRegionsPartition) {
  const EndpointCase cases[] = {
      {"Beijing",
       {"AWS_REGION=cn-north-1"},
       "cn-north-1",
       "secretsmanager.cn-north-1.amazonaws.com.cn"},
      {"Ningxia",
       {"AWS_REGION=cn-northwest-1"},
       "cn-northwest-1",
       "secretsmanager.cn-northwest-1.amazonaws.com.cn"},
      {"GovCloud",
       {"AWS_REGION=us-gov-west-1"},
       "us-gov-west-1",
       "secretsmanager.us-gov-west-1.amazonaws.com"},
      {"GovCloudFips",
       {"AWS_REGION=us-gov-east-1", "AWS_USE_FIPS_ENDPOINT=true"},
       "us-gov-east-1",
       "secretsmanager-fips.us-gov-east-1.amazonaws.com"},
      {"CommercialFips",
       {"AWS_REGION=us-east-2", "AWS_USE_FIPS_ENDPOINT=TRUE"},
       "us-east-2",
       "secretsmanager-fips.us-east-2.amazonaws.com"},
      {"Commercial",
       {"AWS_REGION=eu-west-1", "AWS_USE_FIPS_ENDPOINT=False"},
       "eu-west-1",
       "secretsmanager.eu-west-1.amazonaws.com"},
      {"DefaultRegion",
       {"AWS_DEFAULT_REGION=cn-north-1"},
       "cn-north-1",
       "secretsmanager.cn-north-1.amazonaws.com.cn"},
      {"RegionBeforeDefault",
       {"AWS_REGION=ap-southeast-1", "AWS_DEFAULT_REGION=cn-north-1"},
       "ap-southeast-1",
       "secretsmanager.ap-southeast-1.amazonaws.com"},
      // The endpoint variable wins over FIPS; the request is still signed
      // for the region.
      {"EndpointOverFips",
       {"AWS_REGION=us-gov-west-1", "AWS_USE_FIPS_ENDPOINT=true",
        "AWS_ENDPOINT_URL_SECRETS_MANAGER=https://vpce-0a1b.secretsmanager.us-gov-west-1.vpce."
        "amazonaws.com"},
       "us-gov-west-1",
       "vpce-0a1b.secretsmanager.us-gov-west-1.vpce.amazonaws.com"},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto result = RunAt(c.host, c.env);
    EXPECT_THAT(LogMessages(result.err),
                ElementsAre("The message has been successfully sent to the Feishu robot"));
    const auto requests = secrets_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(FindHeader(request.headers, "Host"), c.host);
    EXPECT_EQ(testsupport::Sigv4Problem(request, credentials_, c.region, "secretsmanager"),
              std::nullopt);
    EXPECT_EQ(proxy_->Requests().at(0).requestLine, "CONNECT " + c.host + ":443 HTTP/1.1");
    ASSERT_EQ(webhook_->Requests().size(), 1u);
    EXPECT_EQ(webhook_->Requests()[0].target, "/open-apis/bot/v2/hook/" + std::string(kStoredKey));
  }
}

// A service that proves another name is refused: what makes the host of
// every case above exact.
TEST_F(PartitionEndpoints, AServiceWithAnotherNamesCertificateIsRefused) {
  secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey))});
  proxy_->Route("secretsmanager.cn-north-1.amazonaws.com.cn", secrets_->Port());
  Run({Delivered()}, RegionEnvironment({"AWS_REGION=cn-north-1"}));
  // The fixture's service holds the commercial name's certificate alone.
  auto record = OnlyErrorRecord();
  EXPECT_EQ(record.value("errorType", ""), "SecretsManagerError");
  EXPECT_THAT(record.value("errorMessage", ""), HasSubstr("secretsmanager.cn-north-1"));
  EXPECT_TRUE(webhook_->Requests().empty());
}

// Without a usable region or FIPS setting no request can be addressed: a
// ConfigError naming the variable, before anything is sent.
TEST_F(PartitionEndpoints, AMissingRegionOrMalformedFipsSettingIsAConfigError) {
  const struct {
    std::string name;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {"NoRegion", {}, "AWS_REGION is not set"},
      {"EmptyRegions", {"AWS_REGION=", "AWS_DEFAULT_REGION="}, "AWS_REGION is not set"},
      {"FipsYes",
       {"AWS_REGION=us-gov-west-1", "AWS_USE_FIPS_ENDPOINT=yes"},
       R"(AWS_USE_FIPS_ENDPOINT: "yes" is not true or false)"},
      {"FipsOne",
       {"AWS_REGION=us-gov-west-1", "AWS_USE_FIPS_ENDPOINT=1"},
       R"(AWS_USE_FIPS_ENDPOINT: "1" is not true or false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Run({Delivered()}, RegionEnvironment(c.env));
    auto record = OnlyErrorRecord();
    EXPECT_EQ(record.value("errorType", ""), "ConfigError");
    EXPECT_THAT(record.value("errorMessage", ""), HasSubstr(c.says));
    EXPECT_TRUE(proxy_->Requests().empty());
    EXPECT_TRUE(webhook_->Requests().empty());
  }
}

}  // namespace
}  // namespace systemtest
