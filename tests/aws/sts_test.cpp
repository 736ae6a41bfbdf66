// STS's AssumeRole in process, against a fake STS over TLS at the region's
// real host name, through the local CONNECT proxy: the request's form body
// and Signature Version 4 as the service's reference gives them, the
// credentials read from its XML answer and kept until shortly before they
// expire, and its errors.
#include "platform/aws/sts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "tests/support/sigv4_check.h"
#include "tests/support/tls_site.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FindHeader;
using testsupport::ScriptedResponse;

constexpr char kHost[] = "sts.us-east-1.amazonaws.com";
constexpr char kRole[] = "arn:aws:iam::111122223333:role/GuardDutyActions";

const testsupport::AwsCredentials kCredentials{
    .accessKeyId = "ASIAQ7EXAMPLE4ROLE",
    .secretAccessKey = "Sts-canary-AccessKey/7h2+Kx9wPq3Lm5Nb8Vc1Xz4",
    .sessionToken = "IQoJb3JpZ2luX2VjESts-canary-SessionToken/4f2a9c+e1b7d3k=="};

std::string Expiration(long fromNow) {
  const std::time_t at = std::time(nullptr) + fromNow;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// AssumeRole's answer as the service's reference shows it.
ScriptedResponse Assumed(std::string_view id, long lifeSeconds) {
  return {200,
          {{"Content-Type", "text/xml"}},
          R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
          "<AssumeRoleResult><SourceIdentity>x</SourceIdentity><AssumedRoleUser>"
          "<Arn>arn:aws:sts::111122223333:assumed-role/GuardDutyActions/guardduty-card-action</Arn>"
          "<AssumedRoleId>AROA3XFRBF535PLBIFPI4:guardduty-card-action</AssumedRoleId>"
          "</AssumedRoleUser><Credentials><AccessKeyId>" +
              std::string(id) +
              "</AccessKeyId><SecretAccessKey>wJalr/K7MDENG&amp;bPxRfiCY</SecretAccessKey>"
              "<SessionToken>FwoGZXIvYXdzEBka+token==</SessionToken><Expiration>" +
              Expiration(lifeSeconds) +
              "</Expiration></Credentials><PackedPolicySize>6</PackedPolicySize>"
              "</AssumeRoleResult><ResponseMetadata><RequestId>c6104cbe</RequestId>"
              "</ResponseMetadata></AssumeRoleResponse>"};
}

class AssumeRole : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"AWS_USE_FIPS_ENDPOINT", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_STS",
                             "AWS_DEFAULT_REGION"}) {
      unsetenv(name);
    }
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_ACCESS_KEY_ID", kCredentials.accessKeyId.c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", kCredentials.secretAccessKey.c_str(), 1);
    setenv("AWS_SESSION_TOKEN", kCredentials.sessionToken.c_str(), 1);
    service_.SetScript({});
    service_.ClearRecords();
  }

  static auto Deadline() { return std::chrono::steady_clock::now() + 30s; }

  testsupport::TlsWebhook& service_ = testsupport::ProcessWideTlsService(kHost);
};

// The role's credentials from the answer, kept for the next call; a
// session about to expire is assumed again.
TEST_F(AssumeRole, TheRolesCredentialsAreReadSignedForAndKept) {
  service_.SetScript(
      {Assumed("ASIAKEPT1", 900), Assumed("ASIASHORT2", 60), Assumed("ASIANEXT3", 900)});
  const std::string other = "arn:aws:iam::111122223333:role/Other";
  auto first = aws::sts::AssumedRole(kRole, Deadline());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->accessKeyId, "ASIAKEPT1");
  EXPECT_EQ(first->secretAccessKey, "wJalr/K7MDENG&bPxRfiCY");
  EXPECT_EQ(first->sessionToken, "FwoGZXIvYXdzEBka+token==");
  auto again = aws::sts::AssumedRole(kRole, Deadline());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->accessKeyId, "ASIAKEPT1");
  ASSERT_EQ(service_.Requests().size(), 1u);
  // Another role is assumed; a session of 60 s is within kRenewBefore.
  EXPECT_EQ(aws::sts::AssumedRole(other, Deadline())->accessKeyId, "ASIASHORT2");
  EXPECT_EQ(aws::sts::AssumedRole(other, Deadline())->accessKeyId, "ASIANEXT3");

  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/");
  EXPECT_EQ(request.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole"
            "%2FGuardDutyActions&RoleSessionName=guardduty-card-action&DurationSeconds=900");
  EXPECT_EQ(FindHeader(request.headers, "Content-Type").value_or(""),
            "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(testsupport::Sigv4Problem(request, kCredentials, "us-east-1", "sts"), std::nullopt);
}

TEST_F(AssumeRole, ErrorsNameTheirCodeAndShowNoCredentials) {
  const std::string role = "arn:aws:iam::111122223333:role/Refused";
  struct Case {
    ScriptedResponse answer;
    std::string text;
  };
  const Case cases[] = {
      {{403,
        {{"Content-Type", "text/xml"}},
        "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User "
        "ASIAQ7EXAMPLE4ROLE is not authorized</Message></Error></ErrorResponse>"},
       "STS AssumeRole: status 403: AccessDenied"},
      {{200, {{"Content-Type", "text/xml"}}, "<AssumeRoleResponse></AssumeRoleResponse>"},
       "STS AssumeRole: its answer holds no credentials"},
  };
  for (const Case& c : cases) {
    service_.SetScript({c.answer});
    const auto assumed = aws::sts::AssumedRole(role, Deadline());
    ASSERT_FALSE(assumed);
    EXPECT_EQ(assumed.error().kind, aws::sts::kFailureKind);
    EXPECT_EQ(assumed.error().message, c.text);
  }
}

}  // namespace
