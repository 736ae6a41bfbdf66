// GuardDuty's three finding operations in process, against a fake
// GuardDuty over TLS at the region's real host name, through the local
// CONNECT proxy: each request's path, body and Signature Version 4 as the
// service's reference gives them, and what its errors and throttles make.
#include "platform/aws/guardduty.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/sigv4_check.h"
#include "tests/support/tls_site.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FindHeader;
using testsupport::ScriptedResponse;

// The findings' region differs from the process's: the request must go to
// theirs, and be signed for it.
constexpr char kFindingsRegion[] = "eu-west-1";
constexpr char kHost[] = "guardduty.eu-west-1.amazonaws.com";
constexpr char kDetector[] = "12abc34d567e8fa901bc2d34e56789f0";

const testsupport::AwsCredentials kCredentials{
    .accessKeyId = "ASIAQ7EXAMPLE4ROLE",
    .secretAccessKey = "Gd7-canary-AccessKey/7h2+Kx9wPq3Lm5Nb8Vc1Xz4",
    .sessionToken = "IQoJb3JpZ2luX2VjEGd7-canary-SessionToken/4f2a9c+e1b7d3k=="};

// GuardDuty's error answer: its type in the body's __type and in
// x-amzn-ErrorType, as the REST-JSON protocol carries it.
ScriptedResponse ErrorAnswer(int status, std::string_view type, std::string_view message) {
  return {
      status,
      {{"Content-Type", "application/json"}, {"x-amzn-ErrorType", std::string(type)}},
      R"({"__type":")" + std::string(type) + R"(","message":")" + std::string(message) + R"("})"};
}

class GuardDutyFindings : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"AWS_USE_FIPS_ENDPOINT", "AWS_ENDPOINT_URL",
                             "AWS_ENDPOINT_URL_GUARDDUTY", "AWS_DEFAULT_REGION"}) {
      unsetenv(name);
    }
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_ACCESS_KEY_ID", kCredentials.accessKeyId.c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", kCredentials.secretAccessKey.c_str(), 1);
    setenv("AWS_SESSION_TOKEN", kCredentials.sessionToken.c_str(), 1);
    service_.SetScript({});
    service_.SetDefaultResponse({200, {}, ""});
    service_.ClearRecords();
  }

  aws::guardduty::Findings Of(const std::vector<std::string>& ids) const {
    return {.region = kFindingsRegion,
            .detectorId = kDetector,
            .ids = ids,
            .deadline = std::chrono::steady_clock::now() + 30s};
  }

  testsupport::TlsWebhook& service_ = testsupport::ProcessWideTlsService(kHost);
};

TEST_F(GuardDutyFindings, EachOperationPostsItsPathAndBodySignedForTheFindingsRegion) {
  const std::vector<std::string> ids = {"a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21",
                                        "b5d3e2f1c2e35f7a0b9c8d7e6f5a4b32"};
  struct Case {
    const char* name;
    platform::Status (*call)(const aws::guardduty::Findings&);
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"archive", aws::guardduty::ArchiveFindings,
       std::string("/detector/") + kDetector + "/findings/archive",
       R"({"findingIds":["a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21","b5d3e2f1c2e35f7a0b9c8d7e6f5a4b32"]})"},
      {"unarchive", aws::guardduty::UnarchiveFindings,
       std::string("/detector/") + kDetector + "/findings/unarchive",
       R"({"findingIds":["a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21","b5d3e2f1c2e35f7a0b9c8d7e6f5a4b32"]})"},
      {"useful",
       [](const aws::guardduty::Findings& f) {
         return aws::guardduty::UpdateFindingsFeedback(f, aws::guardduty::Feedback::Useful);
       },
       std::string("/detector/") + kDetector + "/findings/feedback",
       R"({"feedback":"USEFUL","findingIds":["a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21","b5d3e2f1c2e35f7a0b9c8d7e6f5a4b32"]})"},
      {"not_useful",
       [](const aws::guardduty::Findings& f) {
         return aws::guardduty::UpdateFindingsFeedback(f, aws::guardduty::Feedback::NotUseful);
       },
       std::string("/detector/") + kDetector + "/findings/feedback",
       R"({"feedback":"NOT_USEFUL","findingIds":["a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21","b5d3e2f1c2e35f7a0b9c8d7e6f5a4b32"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRecords();
    const auto done = c.call(Of(ids));
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(FindHeader(request.headers, "Content-Type").value_or(""), "application/json");
    EXPECT_EQ(FindHeader(request.headers, "X-Amz-Target"), std::nullopt);
    EXPECT_EQ(testsupport::Sigv4Problem(request, kCredentials, kFindingsRegion, "guardduty"),
              std::nullopt);
  }
}

TEST_F(GuardDutyFindings, ErrorsAreFailuresOfTheirTypeAndShowNoCredentials) {
  struct Case {
    ScriptedResponse answer;
    std::string_view kind;
    std::string text;
  };
  const Case cases[] = {
      {ErrorAnswer(400, "BadRequestException",
                   "The request is rejected because the input detectorId is not owned by the "
                   "current account."),
       aws::guardduty::kFailureKind,
       "GuardDuty ArchiveFindings: status 400: BadRequestException: The request is rejected "
       "because the input detectorId is not owned by the current account."},
      {ErrorAnswer(403, "AccessDeniedException",
                   "User: arn:aws:sts::123456789012:assumed-role/x is not authorized; token " +
                       kCredentials.sessionToken),
       aws::guardduty::kAccessDenied,
       "GuardDuty ArchiveFindings: status 403: AccessDeniedException: User: "
       "arn:aws:sts::123456789012:assumed-role/x is not authorized; token ***"},
  };
  const std::vector<std::string> ids = {"a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    service_.SetScript({c.answer});
    const auto done = aws::guardduty::ArchiveFindings(Of(ids));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_EQ(done.error().message, c.text);
    EXPECT_EQ(done.error().message.find(kCredentials.secretAccessKey), std::string::npos);
  }
}

TEST_F(GuardDutyFindings, ThrottlesAndServerErrorsAreTriedAgain) {
  service_.SetScript({ErrorAnswer(429, "TooManyRequestsException", "Rate exceeded"),
                      ErrorAnswer(500, "InternalServerErrorException", "Internal error")});
  const std::vector<std::string> ids = {"a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21"};
  const auto done =
      aws::guardduty::UpdateFindingsFeedback(Of(ids), aws::guardduty::Feedback::Useful);
  EXPECT_TRUE(done) << (done ? "" : done.error().message);
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(testsupport::Sigv4Problem(request, kCredentials, kFindingsRegion, "guardduty"),
              std::nullopt);
  }
}

TEST_F(GuardDutyFindings, AThrottleWithNoTimeLeftForAnotherTryFails) {
  service_.SetScript({ErrorAnswer(429, "TooManyRequestsException", "Rate exceeded")});
  const std::vector<std::string> ids = {"a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21"};
  auto findings = Of(ids);
  findings.deadline = std::chrono::steady_clock::now() + 400ms;
  const auto done = aws::guardduty::ArchiveFindings(findings);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, aws::guardduty::kFailureKind);
  EXPECT_NE(done.error().message.find("TooManyRequestsException"), std::string::npos);
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(GuardDutyFindings, FindingsOutsideTheServiceBoundsSendNoRequest) {
  const std::vector<std::string> none;
  const std::vector<std::string> tooMany(51, "a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21");
  const std::vector<std::string> fifty(50, "a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21");
  const std::vector<std::string> emptyId = {""};
  for (const auto* ids : {&none, &tooMany, &emptyId}) {
    const auto done = aws::guardduty::ArchiveFindings(Of(*ids));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, aws::guardduty::kFailureKind);
  }
  auto noDetector = Of(fifty);
  noDetector.detectorId = "";
  EXPECT_FALSE(aws::guardduty::ArchiveFindings(noDetector));
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_TRUE(aws::guardduty::ArchiveFindings(Of(fifty)));
}

TEST_F(GuardDutyFindings, ARegionThatIsNoRegionsNameIsRefused) {
  const std::vector<std::string> ids = {"a4c2f1e0b1d24e6f9a8b7c6d5e4f3a21"};
  auto findings = Of(ids);
  findings.region = "eu-west-1.example.com/x";
  const auto done = aws::guardduty::ArchiveFindings(findings);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, "ConfigError");
  EXPECT_TRUE(service_.Requests().empty());
}

// The SDKs' endpoint rules for GuardDuty: a -fips host where FIPS is
// asked for, but in GovCloud, whose plain hosts are FIPS endpoints; the
// service's own variable first.
TEST_F(GuardDutyFindings, EndpointsAreTheSdks) {
  setenv("AWS_USE_FIPS_ENDPOINT", "true", 1);
  EXPECT_EQ(aws::Endpoint(aws::guardduty::kService, "us-east-1").value_or(""),
            "https://guardduty-fips.us-east-1.amazonaws.com/");
  EXPECT_EQ(aws::Endpoint(aws::guardduty::kService, "us-gov-west-1").value_or(""),
            "https://guardduty.us-gov-west-1.amazonaws.com/");
  unsetenv("AWS_USE_FIPS_ENDPOINT");
  EXPECT_EQ(aws::Endpoint(aws::guardduty::kService, "cn-north-1").value_or(""),
            "https://guardduty.cn-north-1.amazonaws.com.cn/");
  setenv("AWS_ENDPOINT_URL_GUARDDUTY", "http://127.0.0.1:4566", 1);
  EXPECT_EQ(aws::Endpoint(aws::guardduty::kService, "eu-west-1").value_or(""),
            "http://127.0.0.1:4566/");
}

}  // namespace
