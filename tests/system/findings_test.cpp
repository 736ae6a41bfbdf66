// Findings of every resource type and feature, in the shapes GuardDuty
// publishes them (tests/system/data/findings: EventBridge events as an
// administrator account receives them, most from a member account), each
// served by the built function and delivered to the webhook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

constexpr char kFindingsDir[] = "tests/system/data/findings/";

// The lines only the instance form has.
struct InstanceLines {
  std::string instanceId;
  std::string launchTime;
  std::string actionType;
};

// What the card of one collected event must show; the instance lines for
// resource type "Instance" only.
struct Expected {
  std::string file;
  std::string type;       // the finding type: the card's title
  std::string serverity;  // as the severity line on standard output shows it
  std::string severity;   // the card's Severity value
  std::string colour;
  std::string alertTime;
  std::string account;
  std::string resourceType;
  std::string description;
  std::optional<InstanceLines> instance = std::nullopt;
};

const std::vector<Expected> kExpected = {
    {"instance-port-probe.json", "Recon:EC2/PortProbeUnprotectedPort", "2", "Low 2", "blue",
     "2024-11-05T08:14:27Z", "444455556666", "Instance",
     "EC2 instance has an unprotected port which is being probed by a known malicious host.",
     InstanceLines{"i-0a1b2c3d4e5f60718", "2017-12-16T03:10:51.000Z", "PORT_PROBE"}},
    {"accesskey-credential-exfiltration.json",
     "UnauthorizedAccess:IAMUser/InstanceCredentialExfiltration.OutsideAWS", "8", "High 8", "red",
     "2024-11-05T09:02:11Z", "444455556666", "AccessKey",
     "Credentials created exclusively for an EC2 instance using instance role app-server have "
     "been used from external IP address 198.51.100.23."},
    // A finding of the administrator account itself: both accounts are the same.
    {"s3bucket-public-access-disabled.json", "Policy:S3/BucketBlockPublicAccessDisabled", "2",
     "Low 2", "blue", "2024-11-05T09:40:03Z", "111122223333", "S3Bucket",
     "Amazon S3 Block Public Access was disabled for S3 bucket example-reports-archive by "
     "ops-admin calling PutBucketPublicAccessBlock."},
    {"ekscluster-malicious-ip-caller.json", "Discovery:Kubernetes/MaliciousIPCaller", "5",
     "Medium 5", "yellow", "2024-11-05T10:05:59Z", "444455556666", "EKSCluster",
     "A Kubernetes API commonly used in Discovery tactics was invoked on cluster payments-prod "
     "from known malicious IP address 198.51.100.23."},
    {"ecscluster-runtime-new-binary.json", "Execution:Runtime/NewBinaryExecuted", "5", "Medium 5",
     "yellow", "2024-11-05T10:31:44Z", "444455556666", "ECSCluster",
     "A newly created or recently modified file was executed in task checkout-api of ECS cluster "
     "checkout."},
    // Runtime Monitoring and Malware Protection findings carry no action.
    {"instance-runtime-new-binary.json", "Execution:Runtime/NewBinaryExecuted", "5", "Medium 5",
     "yellow", "2024-11-05T10:52:20Z", "444455556666", "Instance",
     "A newly created or recently modified file was executed on EC2 instance i-0c2d4e6f8a0b1c3d5.",
     InstanceLines{"i-0c2d4e6f8a0b1c3d5", "2024-10-28T14:02:37.000Z", ""}},
    {"container-runtime-reverse-shell.json", "Execution:Runtime/ReverseShell", "8", "High 8", "red",
     "2024-11-05T11:17:38Z", "444455556666", "Container",
     "A process inside container report-worker has established a reverse shell to "
     "198.51.100.23:4444."},
    {"lambda-c2-activity.json", "Backdoor:Lambda/C&CActivity.B", "8", "High 8", "red",
     "2024-11-05T11:44:06Z", "444455556666", "Lambda",
     "Lambda function image-resizer is communicating with IP address 198.51.100.23, which is "
     "associated with a known command and control server."},
    {"rdsdbinstance-anomalous-login.json", "CredentialAccess:RDS/AnomalousBehavior.SuccessfulLogin",
     "8", "High 8", "red", "2024-11-05T12:08:51Z", "444455556666", "RDSDBInstance",
     "User app_rw logged in to database orders of instance orders-db-1 in an anomalous way."},
    {"rdslimitlessdb-anomalous-failed-login.json",
     "CredentialAccess:RDS/AnomalousBehavior.FailedLogin", "2", "Low 2", "blue",
     "2024-11-05T12:33:15Z", "444455556666", "RDSLimitlessDB",
     "Multiple failed logins as user postgres were made to shard group ledger-shards of cluster "
     "ledger in an anomalous way."},
    {"instance-malware-ebs-scan.json", "Execution:EC2/MaliciousFile", "8", "High 8", "red",
     "2024-11-05T13:02:48Z", "444455556666", "Instance",
     "1 malicious file was detected on the EBS volumes of EC2 instance i-0a1b2c3d4e5f60718.",
     InstanceLines{"i-0a1b2c3d4e5f60718", "2017-12-16T03:10:51.000Z", ""}},
    {"s3object-malicious-file.json", "Object:S3/MaliciousFile", "8", "High 8", "red",
     "2024-11-05T13:27:33Z", "444455556666", "S3Object",
     "A malicious file was detected in the object incoming/invoice.pdf.exe of S3 bucket "
     "example-uploads."},
    // Attack sequences are of GuardDuty's Critical severity, 9 to 10: the
    // card's levels end at High.
    {"attack-sequence-iam-compromised-credentials.json",
     "AttackSequence:IAM/CompromisedCredentials", "9", "High 9", "red", "2024-11-05T14:10:09Z",
     "444455556666", "AccessKey",
     "A sequence of actions involving 2 signals indicating a possible credential compromise was "
     "observed for ops-admin."},
    {"attack-sequence-s3-compromised-data.json", "AttackSequence:S3/CompromisedData", "10",
     "High 10", "red", "2024-11-05T14:41:52Z", "444455556666", "S3Bucket",
     "A sequence of actions involving 2 signals indicating a possible data compromise in S3 bucket "
     "example-customer-exports was observed."},
    {"attack-sequence-eks-compromised-cluster.json", "AttackSequence:EKS/CompromisedCluster", "9.2",
     "High 9.2", "red", "2024-11-05T15:06:23Z", "444455556666", "EKSCluster",
     "A sequence of actions involving 2 signals indicating a possible compromise of EKS cluster "
     "payments-prod was observed."},
    {"attack-sequence-ecs-compromised-cluster.json", "AttackSequence:ECS/CompromisedCluster", "9",
     "High 9", "red", "2024-11-05T15:33:40Z", "444455556666", "ECSCluster",
     "A sequence of actions involving 2 signals indicating a possible compromise of ECS cluster "
     "checkout was observed."},
};

// The body the card must carry, line by line.
std::string ExpectedContent(const Expected& e) {
  std::string text = "[+] ** Type**:   GuardDuty Finding\n";
  text += "[+] ** Severity**:    " + e.severity + "\n";
  text += "[+] ** Alert Time**:    " + e.alertTime + "\n";
  text += "[+] ** Account**:    " + e.account + "\n";
  text += "[+] ** Region**:    eu-west-1\n";
  text += "[+] ** Resource Type**:    " + e.resourceType + "\n";
  if (e.instance) {
    text += "[+] ** Instance ID**:    " + e.instance->instanceId + "\n";
    text += "[+] ** Launch Time**:    " + e.instance->launchTime + "\n";
    text += "[+] ** Action Type**:    " + e.instance->actionType + "\n";
  }
  text += "[+] ** Description**:    " + e.description + "\n";
  return text;
}

// The event as EventBridge hands it to SNS: one line of JSON, members in the
// file's order.
std::string Message(const std::string& file) {
  return nlohmann::ordered_json::parse(SourceFile(kFindingsDir + file)).dump();
}

class CollectedFindings : public BootstrapTest {};

TEST_F(CollectedFindings, EveryFileHasItsExpectedCard) {
  std::set<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(SOURCE_ROOT) + "/" + kFindingsDir)) {
    files.insert(entry.path().filename().string());
  }
  std::set<std::string> expected;
  for (const Expected& e : kExpected) expected.insert(e.file);
  EXPECT_EQ(files, expected);
}

TEST_F(CollectedFindings, EachIsDecodedRenderedAndDelivered) {
  std::vector<testsupport::QueuedInvocation> invocations;
  std::string printed;
  for (const Expected& e : kExpected) {
    testsupport::QueuedInvocation invocation;
    invocation.requestId = e.file;
    invocation.payload = SnsPayload(Message(e.file));
    invocations.push_back(invocation);
    printed += "serverity:  " + e.serverity + "\nResourceType:  " + e.resourceType + "\n";
  }
  auto result = Run(invocations, Environment("0"));

  EXPECT_EQ(result.out, printed);           // no "Failed to process EC2 alert", no missing type
  auto messages = LogMessages(result.err);  // no "Failed to load message" among them
  EXPECT_EQ(messages.size(), kExpected.size()) << result.err;
  EXPECT_THAT(messages,
              testing::Each("The message has been successfully sent to the Feishu robot"));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), kExpected.size()) << result.err;
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), kExpected.size()) << result.err;
  for (size_t i = 0; i < kExpected.size(); ++i) {
    const Expected& e = kExpected[i];
    SCOPED_TRACE(e.file);
    EXPECT_EQ(posts[i].requestId, e.file);
    EXPECT_EQ(posts[i].operation, testsupport::Operation::Response);
    EXPECT_EQ(posts[i].body, "null");

    auto card = nlohmann::json::parse(requests[i].body, nullptr, false);
    ASSERT_TRUE(card.is_object()) << requests[i].body;
    EXPECT_EQ(card["msg_type"], "interactive");
    EXPECT_EQ(card["card"]["header"]["title"]["content"], e.type);
    EXPECT_EQ(card["card"]["header"]["template"], e.colour);
    ASSERT_EQ(card["card"]["elements"].size(), 1u);
    EXPECT_EQ(card["card"]["elements"][0]["text"]["content"], ExpectedContent(e));
  }
}

}  // namespace
}  // namespace systemtest
