// A finding forwarded from another region (forwarder.yaml): EventBridge
// delivers it on the home region's bus with its own region and account, and
// the card names the region where it happened, not the function's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testing::HasSubstr;
using testing::Not;

// As the home bus passes it on: "account" is the administrator account in
// whose region ap-southeast-1 GuardDuty published it, "detail.accountId" the
// member account of the resource.
const std::string kForwardedFinding =
    R"({"version":"0","id":"7f5b1d2e-0c3a-4b8e-9d61-2a4c5e6f7a8b","detail-type":"GuardDuty Finding",)"
    R"("source":"aws.guardduty","account":"111122223333","time":"2024-04-23T03:19:40Z",)"
    R"("region":"ap-southeast-1","resources":[],"detail":{"schemaVersion":"2.0",)"
    R"("accountId":"444455556666","region":"ap-southeast-1",)"
    R"("type":"UnauthorizedAccess:S3/MaliciousIPCaller","severity":5,)"
    R"("description":"An API was invoked from a known malicious IP address.",)"
    R"("service":{"count":1,"action":{"actionType":"AWS_API_CALL"}},)"
    R"("resource":{"resourceType":"S3Bucket"}}})";

class ForwardedFinding : public BootstrapTest {};

TEST_F(ForwardedFinding, CardNamesTheRegionWhereTheFindingHappened) {
  testsupport::QueuedInvocation invocation;
  invocation.payload = SnsPayload(kForwardedFinding);
  // What Lambda sets for a function of the home region.
  auto result =
      Run({invocation}, Environment("4", {"AWS_REGION=us-east-1", "AWS_DEFAULT_REGION=us-east-1"}));
  EXPECT_EQ(api_->Posts().at(0).body, "null") << result.err;

  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 1u) << result.err;
  const std::string& card = requests[0].body;
  // The card's JSON text, in which the body's line ends are written \n.
  EXPECT_THAT(card, HasSubstr(R"([+] ** Region**:    ap-southeast-1\n)"));
  EXPECT_THAT(card, Not(HasSubstr("us-east-1")));
}

}  // namespace
}  // namespace systemtest
