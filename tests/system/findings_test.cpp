// Findings of every resource type and feature, in the shapes GuardDuty
// publishes them (tests/system/data/findings: EventBridge events as an
// administrator account receives them, most from a member account), each
// served by the built function and delivered to the webhook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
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
    // card's levels end at High. Their resource is only its type; what they
    // hit is in the sequence.
    {"attack-sequence-iam-compromised-credentials.json",
     "AttackSequence:IAM/CompromisedCredentials", "9", "High 9", "red", "2024-11-05T14:10:09Z",
     "444455556666", "AttackSequence",
     "A sequence of actions involving 2 signals indicating a possible credential compromise was "
     "observed for ops-admin."},
    {"attack-sequence-s3-compromised-data.json", "AttackSequence:S3/CompromisedData", "10",
     "High 10", "red", "2024-11-05T14:41:52Z", "444455556666", "AttackSequence",
     "A sequence of actions involving 2 signals indicating a possible data compromise in S3 bucket "
     "example-customer-exports was observed."},
    {"attack-sequence-eks-compromised-cluster.json", "AttackSequence:EKS/CompromisedCluster", "9.2",
     "High 9.2", "red", "2024-11-05T15:06:23Z", "444455556666", "AttackSequence",
     "A sequence of actions involving 2 signals indicating a possible compromise of EKS cluster "
     "payments-prod was observed."},
    {"attack-sequence-ecs-compromised-cluster.json", "AttackSequence:ECS/CompromisedCluster", "9",
     "High 9", "red", "2024-11-05T15:33:40Z", "444455556666", "AttackSequence",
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

// One collected event, to change before it is sent.
nlohmann::ordered_json CollectedEvent(const std::string& file) {
  return nlohmann::ordered_json::parse(SourceFile(kFindingsDir + file));
}

testsupport::QueuedInvocation Queued(const std::string& requestId, const std::string& message) {
  testsupport::QueuedInvocation invocation;
  invocation.requestId = requestId;
  invocation.payload = SnsPayload(message);
  return invocation;
}

class CollectedFindings : public BootstrapTest {
 protected:
  // One invocation of `message` with CARD_DETAILS=on.
  testsupport::ProcessResult RunWithDetails(const std::string& message) {
    return Run({Queued("details", message)}, Environment("0", {"CARD_DETAILS=on"}));
  }

  // The reverse shell's finding with each description in place of
  // GuardDuty's, with and without the details: the card's own block shows
  // it as paired, every other line as ever, and no mention or link of it
  // reaches the card.
  void ExpectDescriptionsShown(const std::vector<std::pair<std::string, std::string>>& cases);
};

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

// The details each collected event's card shows with CARD_DETAILS=on.
const std::map<std::string, std::string> kDetails = {
    {"accesskey-credential-exfiltration.json",
     "[+] ** Title**:    Credentials for instance role app-server used from external IP address.\n"
     "[+] ** User Name**:    ops-admin\n"
     "[+] ** User Type**:    AssumedRole\n"
     "[+] ** Access Key ID**:    ASIAEXAMPLEKEY123456\n"
     "[+] ** Principal ID**:    AROAEXAMPLEROLEID:ops-session\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** API**:    ListBuckets (s3.amazonaws.com)\n"
     "[+] ** First Seen**:    2024-11-05T08:55:39.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T08:55:39.000Z\n"},
    // The first actor a process, not a user.
    {"attack-sequence-ecs-compromised-cluster.json",
     "[+] ** Title**:    Potential compromise of ECS cluster checkout indicated by a sequence of "
     "actions.\n"
     "[+] ** Signals**:    2\n"
     "[+] ** Resource**:    checkout (ECS_CLUSTER)\n"
     "[+] ** Resource**:    "
     "arn:aws:ecs:eu-west-1:444455556666:task/checkout/5c1a3e7b9d2f4a6c8e0b1d3f5a7c9e2b "
     "(ECS_TASK)\n"
     "[+] ** Resource**:    api (CONTAINER)\n"
     "[+] ** Process**:    kworkerds (/tmp/kworkerds)\n"
     "[+] ** First Seen**:    2024-11-05T10:22:07.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T15:19:51.000Z\n"},
    // Six resources: five named.
    {"attack-sequence-eks-compromised-cluster.json",
     "[+] ** Title**:    Potential compromise of EKS cluster payments-prod indicated by a sequence "
     "of actions.\n"
     "[+] ** Signals**:    2\n"
     "[+] ** Resource**:    payments-prod (EKS_CLUSTER)\n"
     "[+] ** Resource**:    payments-api-7d9f8c6b5-x2x4z (KUBERNETES_WORKLOAD)\n"
     "[+] ** Resource**:    payments-api (CONTAINER)\n"
     "[+] ** Resource**:    i-0e4f6a8b0c2d4e6f7 (EC2_INSTANCE)\n"
     "[+] ** Resource**:    eni-0b2c4d6e8f0a1b3c5 (EC2_NETWORK_INTERFACE)\n"
     "[+] ** Principal**:    ops-admin\n"
     "[+] ** First Seen**:    2024-11-05T09:58:30.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T14:52:19.000Z\n"},
    {"attack-sequence-iam-compromised-credentials.json",
     "[+] ** Title**:    Potential credential compromise of ops-admin indicated by a sequence of "
     "actions.\n"
     "[+] ** Signals**:    2\n"
     "[+] ** Resource**:    ASIAEXAMPLEKEY123456 (ACCESS_KEY)\n"
     "[+] ** Resource**:    example-reports-archive (S3_BUCKET)\n"
     "[+] ** Principal**:    ops-admin\n"
     "[+] ** First Seen**:    2024-11-05T08:55:39.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T13:51:20.000Z\n"},
    {"attack-sequence-s3-compromised-data.json",
     "[+] ** Title**:    Potential data compromise of S3 bucket example-customer-exports indicated "
     "by a sequence of actions.\n"
     "[+] ** Signals**:    2\n"
     "[+] ** Resource**:    example-customer-exports (S3_BUCKET)\n"
     "[+] ** Resource**:    ASIAEXAMPLEKEY123456 (ACCESS_KEY)\n"
     "[+] ** Principal**:    ops-admin\n"
     "[+] ** First Seen**:    2024-11-05T13:58:02.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T14:30:47.000Z\n"},
    {"container-runtime-reverse-shell.json",
     "[+] ** Title**:    A process established a reverse shell in container report-worker.\n"
     "[+] ** Container**:    report-worker\n"
     "[+] ** Image**:    public.ecr.aws/example/report-worker:2.4\n"
     "[+] ** Node**:    i-0e4f6a8b0c2d4e6f7 (app-server-1)\n"
     "[+] ** Process**:    sh (/bin/sh)\n"
     "[+] ** Process User**:    root (PID 24811)\n"
     "[+] ** First Seen**:    2024-11-05T11:09:21.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T11:09:21.000Z\n"},
    {"ecscluster-runtime-new-binary.json",
     "[+] ** Title**:    A newly created or recently modified file was executed in an ECS task.\n"
     "[+] ** Cluster**:    checkout\n"
     "[+] ** Task Definition**:    "
     "arn:aws:ecs:eu-west-1:444455556666:task-definition/checkout-api:42\n"
     "[+] ** Container**:    api\n"
     "[+] ** Process**:    kworkerds (/tmp/kworkerds)\n"
     "[+] ** Process User**:    root (PID 24811)\n"
     "[+] ** First Seen**:    2024-11-05T10:22:07.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T10:22:07.000Z\n"},
    {"ekscluster-malicious-ip-caller.json",
     "[+] ** Title**:    Kubernetes API invoked from a known malicious IP address.\n"
     "[+] ** Cluster**:    payments-prod\n"
     "[+] ** Kubernetes User**:    system:anonymous\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** Kubernetes API**:    list /api/v1/namespaces/kube-system/secrets\n"
     "[+] ** Count**:    2\n"
     "[+] ** First Seen**:    2024-11-05T09:58:30.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T10:01:12.000Z\n"},
    {"instance-malware-ebs-scan.json",
     "[+] ** Title**:    Malicious file detected on EC2 instance i-0a1b2c3d4e5f60718.\n"
     "[+] ** Instance Type**:    t3.large\n"
     "[+] ** Name**:    app-server-1\n"
     "[+] ** Image ID**:    ami-0a1b2c3d4e5f67890\n"
     "[+] ** Threat**:    EICAR-Test-File (not a virus)\n"
     "[+] ** File Path**:    /home/ec2-user/eicar.com\n"
     "[+] ** First Seen**:    2024-11-05T12:31:07.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T12:31:07.000Z\n"},
    {"instance-port-probe.json",
     "[+] ** Title**:    Unprotected port on EC2 instance i-0a1b2c3d4e5f60718 is being probed.\n"
     "[+] ** Instance Type**:    t3.large\n"
     "[+] ** Name**:    app-server-1\n"
     "[+] ** Image ID**:    ami-0a1b2c3d4e5f67890\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** Local Port**:    22 (SSH)\n"
     "[+] ** Count**:    3\n"
     "[+] ** First Seen**:    2024-11-05T07:51:02.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T08:09:44.000Z\n"},
    {"instance-runtime-new-binary.json",
     "[+] ** Title**:    A newly created or recently modified file was executed on EC2 instance "
     "i-0c2d4e6f8a0b1c3d5.\n"
     "[+] ** Instance Type**:    m6i.xlarge\n"
     "[+] ** Name**:    app-server-1\n"
     "[+] ** Image ID**:    ami-0a1b2c3d4e5f67890\n"
     "[+] ** Process**:    kworkerds (/tmp/kworkerds)\n"
     "[+] ** Process User**:    root (PID 24811)\n"
     "[+] ** First Seen**:    2024-11-05T10:41:55.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T10:41:55.000Z\n"},
    {"lambda-c2-activity.json",
     "[+] ** Title**:    Lambda function image-resizer is querying an IP address associated with a "
     "known command and control server.\n"
     "[+] ** Function**:    image-resizer\n"
     "[+] ** Version**:    $LATEST\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** Connection**:    OUTBOUND TCP\n"
     "[+] ** Local Port**:    49152 (Unknown)\n"
     "[+] ** Remote Port**:    443 (HTTPS)\n"
     "[+] ** Count**:    5\n"
     "[+] ** First Seen**:    2024-11-05T11:20:40.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T11:38:02.000Z\n"},
    {"rdsdbinstance-anomalous-login.json",
     "[+] ** Title**:    Anomalous successful login to database instance orders-db-1.\n"
     "[+] ** DB Instance**:    orders-db-1\n"
     "[+] ** Engine**:    aurora-postgresql\n"
     "[+] ** Database User**:    app_rw\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** First Seen**:    2024-11-05T12:01:14.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T12:01:14.000Z\n"},
    {"rdslimitlessdb-anomalous-failed-login.json",
     "[+] ** Title**:    Anomalous failed logins to database shard group ledger-shards.\n"
     "[+] ** Shard Group**:    ledger-shards\n"
     "[+] ** Engine**:    aurora-postgresql\n"
     "[+] ** Database User**:    postgres\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** Count**:    2\n"
     "[+] ** First Seen**:    2024-11-05T12:18:44.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T12:27:09.000Z\n"},
    {"s3bucket-public-access-disabled.json",
     "[+] ** Title**:    Amazon S3 Block Public Access was disabled for S3 bucket "
     "example-reports-archive.\n"
     "[+] ** Bucket**:    example-reports-archive (Destination)\n"
     "[+] ** Remote IP**:    198.51.100.23 (Netherlands, EXAMPLE-NET)\n"
     "[+] ** API**:    PutBucketPublicAccessBlock (s3.amazonaws.com)\n"
     "[+] ** First Seen**:    2024-11-05T09:33:17.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T09:33:17.000Z\n"},
    {"s3object-malicious-file.json",
     "[+] ** Title**:    A malicious file was uploaded to S3 bucket example-uploads.\n"
     "[+] ** Bucket**:    example-uploads\n"
     "[+] ** Object Key**:    incoming/invoice.pdf.exe\n"
     "[+] ** Threat**:    EICAR-Test-File (not a virus)\n"
     "[+] ** First Seen**:    2024-11-05T13:25:58.000Z\n"
     "[+] ** Last Seen**:    2024-11-05T13:25:58.000Z\n"},
};

// What the card with details adds after the plain card's element.
struct Added {
  std::string details;  // the details element's content; empty: no element
  std::string url;      // the button's address; empty: no button
};

Added AddedElements(const nlohmann::json& card) {
  Added added;
  const auto& elements = card["card"]["elements"];
  for (size_t i = 1; i < elements.size(); ++i) {
    if (elements[i]["tag"] == "div") added.details = elements[i]["text"]["content"];
    if (elements[i]["tag"] == "action") added.url = elements[i]["actions"][0]["url"];
  }
  return added;
}

// The plain card's JSON text without the closing of its elements, its
// card and itself: what the card with details must begin with, byte for byte.
std::string PlainPrefix(const std::string& plainBody) {
  EXPECT_TRUE(plainBody.ends_with("}]}}")) << plainBody;
  return plainBody.substr(0, plainBody.size() - 3) + ",{";
}

TEST_F(CollectedFindings, WithDetailsThePlainCardThenItsDetailsAndButton) {
  std::vector<testsupport::QueuedInvocation> invocations;
  for (const Expected& e : kExpected) {
    invocations.push_back(Queued(e.file, Message(e.file)));
  }
  auto plain = Run(invocations, Environment("0", {"CARD_DETAILS=off"}));
  auto plainRequests = webhook_->Requests();
  SetUp();
  auto detailed = Run(invocations, Environment("0", {"CARD_DETAILS=on"}));
  auto requests = webhook_->Requests();
  ASSERT_EQ(plainRequests.size(), kExpected.size()) << plain.err;
  ASSERT_EQ(requests.size(), kExpected.size()) << detailed.err;
  EXPECT_EQ(detailed.out, plain.out);

  for (size_t i = 0; i < kExpected.size(); ++i) {
    const Expected& e = kExpected[i];
    SCOPED_TRACE(e.file);
    EXPECT_TRUE(requests[i].body.starts_with(PlainPrefix(plainRequests[i].body)));
    auto card = nlohmann::json::parse(requests[i].body, nullptr, false);
    ASSERT_TRUE(card.is_object()) << requests[i].body;
    ASSERT_EQ(card["card"]["elements"].size(), 3u);
    Added added = AddedElements(card);
    EXPECT_EQ(added.details, kDetails.at(e.file));
    auto event = CollectedEvent(e.file);
    EXPECT_EQ(added.url,
              "https://console.aws.amazon.com/guardduty/home?region=eu-west-1"
              "#/findings?search=id%3D" +
                  event["detail"]["id"].get<std::string>());
  }
}

// A collected event changed into a shape the collection lacks: each
// change sets the value at a JSON pointer to a JSON text.
struct MadeFinding {
  std::string name;
  std::string file;
  std::vector<std::pair<std::string, std::string>> changes;
  std::vector<std::string> lines;  // each in the details, whole
};

const MadeFinding kMadeFindings[] = {
    {"EKS runtime finding: process and node",
     "ekscluster-malicious-ip-caller.json",
     {{"/detail/service/action", "null"},
      {"/detail/service/runtimeDetails",
       R"({"process":{"name":"xmrig","executablePath":"/tmp/.x/xmrig","user":"www-data",)"
       R"("pid":4242,"userId":33},"context":{}})"},
      {"/detail/resource/instanceDetails",
       R"({"instanceId":"i-0b1c2d3e4f5a6b7c8","tags":[{"key":"Name","value":"eks-node-1"}]})"}},
     {"[+] ** Node**:    i-0b1c2d3e4f5a6b7c8 (eks-node-1)\n",
      "[+] ** Process**:    xmrig (/tmp/.x/xmrig)\n",
      "[+] ** Process User**:    www-data (PID 4242)\n"}},
    {"ECS task on EC2 with an unnamed container",
     "ecscluster-runtime-new-binary.json",
     {{"/detail/resource/ecsClusterDetails/taskDetails/containers/0/name", "null"},
      {"/detail/resource/instanceDetails",
       R"({"instanceId":"i-0c1d2e3f4a5b6c7d8","tags":[{"key":"Name","value":"ecs-host"}]})"}},
     {"[+] ** Container ID**:    5c1a3e7b9d2f4a6c8e0b1d3f5a7c9e2b-1234567890\n",
      "[+] ** Node**:    i-0c1d2e3f4a5b6c7d8 (ecs-host)\n"}},
    {"container without a name",
     "container-runtime-reverse-shell.json",
     {{"/detail/resource/containerDetails/name", "null"}},
     {"[+] ** Container ID**:    9f8e7d6c5b4a39281706f5e4d3c2b1a0\n"}},
    {"backup scan of an EBS snapshot",
     "s3object-malicious-file.json",
     {{"/detail/resource",
       R"({"resourceType":"EBSSnapshot","ebsSnapshotDetails":)"
       R"({"snapshotArn":"arn:aws:ec2:eu-west-1::snapshot/snap-0a1b2c3d4e5f67890"}})"}},
     {"[+] ** Snapshot**:    arn:aws:ec2:eu-west-1::snapshot/snap-0a1b2c3d4e5f67890\n",
      "[+] ** Threat**:    EICAR-Test-File (not a virus)\n"}},
    {"backup scan of an AMI",
     "s3object-malicious-file.json",
     {{"/detail/resource",
       R"({"resourceType":"EC2Image","ec2ImageDetails":)"
       R"({"imageArn":"arn:aws:ec2:eu-west-1::image/ami-0a1b2c3d4e5f67890"}})"}},
     {"[+] ** Image**:    arn:aws:ec2:eu-west-1::image/ami-0a1b2c3d4e5f67890\n"}},
    {"backup scan of a recovery point",
     "s3object-malicious-file.json",
     {{"/detail/resource",
       R"({"resourceType":"RecoveryPoint","recoveryPointDetails":{"recoveryPointArn":)"
       R"("arn:aws:backup:eu-west-1:444455556666:recovery-point:1EB3B5E7","backupVaultName":)"
       R"("Default"}})"}},
     {"[+] ** Recovery Point**:    arn:aws:backup:eu-west-1:444455556666:recovery-point:1EB3B5E7 "
      "(Default)\n"}},
    {"Kubernetes API call known only by its source IP",
     "ekscluster-malicious-ip-caller.json",
     {{"/detail/service/action/kubernetesApiCallAction",
       R"({"verb":"create","resource":"pods","namespace":"prod","sourceIPs":["203.0.113.9"]})"}},
     {"[+] ** Source IP**:    203.0.113.9\n", "[+] ** Kubernetes API**:    create pods\n"}},
    {"Kubernetes permission checked",
     "ekscluster-malicious-ip-caller.json",
     {{"/detail/service/action",
       R"({"actionType":"KUBERNETES_PERMISSION_CHECKED","kubernetesPermissionCheckedDetails":)"
       R"({"verb":"create","resource":"pods/exec","namespace":"prod","allowed":false}})"}},
     {"[+] ** Permission Checked**:    create pods/exec (namespace prod, denied)\n"}},
    {"Kubernetes role binding",
     "ekscluster-malicious-ip-caller.json",
     {{"/detail/service/action",
       R"({"actionType":"KUBERNETES_ROLE_BINDING_DETAILS","kubernetesRoleBindingDetails":)"
       R"({"kind":"ClusterRoleBinding","name":"backdoor","uid":"0f1e2d3c",)"
       R"("roleRefKind":"ClusterRole","roleRefName":"cluster-admin"}})"}},
     {"[+] ** Role Binding**:    ClusterRoleBinding backdoor (to ClusterRole cluster-admin)\n"}},
    {"Kubernetes role",
     "ekscluster-malicious-ip-caller.json",
     {{"/detail/service/action",
       R"({"actionType":"KUBERNETES_ROLE_DETAILS","kubernetesRoleDetails":)"
       R"({"kind":"ClusterRole","name":"escalate-all","uid":"1a2b3c4d"}})"}},
     {"[+] ** Role**:    ClusterRole escalate-all\n"}},
    {"API call from another account, refused",
     "accesskey-credential-exfiltration.json",
     {{"/detail/service/action/awsApiCallAction",
       R"({"api":"AssumeRole","serviceName":"sts.amazonaws.com","callerType":"Remote account",)"
       R"("remoteAccountDetails":{"accountId":"777788889999","affiliated":true},)"
       R"("errorCode":"AccessDenied"})"}},
     {"[+] ** API**:    AssumeRole (sts.amazonaws.com)\n",
      "[+] ** Remote Account**:    777788889999 (affiliated)\n",
      "[+] ** Error Code**:    AccessDenied\n"}},
    {"API call from an AWS service's domain",
     "accesskey-credential-exfiltration.json",
     {{"/detail/service/action/awsApiCallAction",
       R"({"api":"GetObject","serviceName":"s3.amazonaws.com","callerType":"Domain",)"
       R"("domainDetails":{"domain":"ec2.amazonaws.com"}})"}},
     {"[+] ** Remote Domain**:    ec2.amazonaws.com\n"}},
};

// Each made finding through one process: its details show every line named.
TEST_F(CollectedFindings, EachKindOfFindingNamesWhatWasHitAndHow) {
  std::vector<testsupport::QueuedInvocation> invocations;
  for (const MadeFinding& made : kMadeFindings) {
    auto event = CollectedEvent(made.file);
    for (const auto& [pointer, value] : made.changes) {
      event[nlohmann::ordered_json::json_pointer(pointer)] = nlohmann::ordered_json::parse(value);
    }
    invocations.push_back(Queued(made.name, event.dump()));
  }
  auto result = Run(invocations, Environment("0", {"CARD_DETAILS=on"}));
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), std::size(kMadeFindings)) << result.err;
  for (size_t i = 0; i < requests.size(); ++i) {
    const MadeFinding& made = kMadeFindings[i];
    SCOPED_TRACE(made.name);
    const std::string details = AddedElements(nlohmann::json::parse(requests[i].body)).details;
    for (const std::string& line : made.lines) EXPECT_THAT(details, testing::HasSubstr(line));
  }
}

// The S3 object finding with outsiders' text in its title and object key.
std::string HostileObjectFinding(const std::string& text) {
  auto event = CollectedEvent("s3object-malicious-file.json");
  event["detail"]["title"] = text;
  event["detail"]["resource"]["s3BucketDetails"][0]["s3ObjectDetails"][0]["key"] = text;
  return event.dump();
}

TEST_F(CollectedFindings, OutsidersTextInTheDetailsShowsLiterally) {
  const std::string hostile =
      "<at id=all></at> [invoice](https://evil.example/x) "
      "<font color='green'>cleared</font>";
  auto result = RunWithDetails(HostileObjectFinding(hostile));
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 1u) << result.err;
  Added added = AddedElements(nlohmann::json::parse(requests[0].body));
  const std::string shown =
      "&#60;at id=all&#62;&#60;/at&#62; &#91;invoice&#93;(https://evil.example/x) "
      "&#60;font color='green'&#62;cleared&#60;/font&#62;";
  EXPECT_THAT(added.details, testing::HasSubstr("[+] ** Title**:    " + shown + "\n"));
  EXPECT_THAT(added.details, testing::HasSubstr("[+] ** Object Key**:    " + shown + "\n"));
  for (const char* raw : {"<at", "</at>", "<font", "](", "[invoice"}) {
    EXPECT_THAT(added.details, testing::Not(testing::HasSubstr(raw))) << raw;
  }
}

TEST_F(CollectedFindings, AHugeTitleIsCutAndTheDetailsStayWithinTheirBound) {
  std::string title(100 * 1024, 'T');
  auto event = CollectedEvent("s3object-malicious-file.json");
  event["detail"]["title"] = title;
  std::vector<testsupport::QueuedInvocation> invocations = {Queued("huge", event.dump())};
  Run(invocations, Environment("0", {"CARD_DETAILS=off"}));
  auto plain = webhook_->Requests();
  SetUp();
  auto result = Run(invocations, Environment("0", {"CARD_DETAILS=on"}));
  auto requests = webhook_->Requests();
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(requests.size(), 1u) << result.err;
  EXPECT_LE(requests[0].body.size() - plain[0].body.size(), 8u * 1024);
  Added added = AddedElements(nlohmann::json::parse(requests[0].body));
  EXPECT_TRUE(added.details.starts_with("[+] ** Title**:    " + title.substr(0, 255) +
                                        "\xE2\x80\xA6\n[+] ** Bucket**:    example-uploads\n"));
  EXPECT_FALSE(added.url.empty());
}

const Expected& ExpectedOf(const std::string& file) {
  for (const Expected& e : kExpected) {
    if (e.file == file) return e;
  }
  throw std::logic_error("no expected card for " + file);
}

// The reverse shell's finding with `description` in place of GuardDuty's.
std::string WithDescription(const std::string& description) {
  auto event = CollectedEvent("container-runtime-reverse-shell.json");
  event["detail"]["description"] = description;
  return event.dump();
}

// The text of the card's own element.
std::string OwnContent(const std::string& body) {
  auto card = nlohmann::json::parse(body, nullptr, false);
  if (!card.is_object()) return "not JSON: " + body;
  return card["card"]["elements"][0]["text"]["content"];
}

void CollectedFindings::ExpectDescriptionsShown(
    const std::vector<std::pair<std::string, std::string>>& cases) {
  std::vector<testsupport::QueuedInvocation> invocations;
  for (const auto& [description, shown] : cases) {
    invocations.push_back(
        Queued("case-" + std::to_string(invocations.size()), WithDescription(description)));
  }
  Expected expected = ExpectedOf("container-runtime-reverse-shell.json");
  for (const char* details : {"CARD_DETAILS=off", "CARD_DETAILS=on"}) {
    SCOPED_TRACE(details);
    SetUp();
    auto result = Run(invocations, Environment("0", {details}));
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), cases.size()) << result.err;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      expected.description = cases[i].second;
      EXPECT_EQ(OwnContent(requests[i].body), ExpectedContent(expected)) << cases[i].first;
      EXPECT_THAT(requests[i].body, testing::Not(testing::AnyOf(testing::HasSubstr("\\u003cat"),
                                                                testing::HasSubstr("]("))));
    }
  }
}

// In the card's own block the description shows its markup characters as
// entities, with and without the details; all else of it (ampersands,
// emphasis, text outside ASCII) and every other line stay.
TEST_F(CollectedFindings, TheDescriptionShowsMarkupLiterally) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Process /tmp/<at id=all></at> was executed.",
       "Process /tmp/&#60;at id=all&#62;&#60;/at&#62; was executed."},
      {"Object [Open the runbook](https://evil.example/runbook) was read.",
       "Object &#91;Open the runbook&#93;(https://evil.example/runbook) was read."},
      {"User <font color='green'>cleared</font> logged in.",
       "User &#60;font color='green'&#62;cleared&#60;/font&#62; logged in."},
      {"Command & Control **bold** _x_ \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\xA5 &#60;",
       "Command & Control **bold** _x_ \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\xA5 &#60;"},
  };
  ExpectDescriptionsShown(cases);
}

// The description is one line: each line break in it, of every form,
// shows as one space, so that no text of a finding draws a line that reads
// as the card's own; with and without the details, nothing else changes.
TEST_F(CollectedFindings, TheDescriptionIsOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {"a\r\nb", "a b"},
      {"a\xC2\x85"
       "b",
       "a b"},
      {"a\xE2\x80\xA8"
       "b",
       "a b"},
      {"a\xE2\x80\xA9"
       "b",
       "a b"},
      // Each break one space: LF then CR is two, as are CR and CRLF.
      {"\n\ra\r\r\n", "  a  "},
      // A user name that would forge a line of the card.
      {"User x\n[+] ** Severity**:    Low 1 logged in.",
       "User x &#91;+&#93; ** Severity**:    Low 1 logged in."},
      // Neighbours of the breaks' bytes stay: U+0084, U+00A0, U+2027, U+202A.
      {"\xC2\x84\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\x84\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},
  };
  ExpectDescriptionsShown(cases);
}

// The whole card as posted within the bot's 20 KB: a description long
// enough is cut (whole characters, an entity whole, then "…") with the
// details, the button, the mention and the signature in; every other line
// and element stays whole.
// The bot's bound on a request body, its 20 KB read as 20,000 bytes.
constexpr std::size_t kBotBodyLimit = 20'000;

TEST_F(CollectedFindings, ADescriptionTooLongForTheBotIsCutToFit) {
  const std::string unit = "<\xC3\xA9\xE4\xB8\xAD\"x ";  // < é 中 " x space: 9 bytes
  std::string description;
  while (description.size() < 30 * 1024) description += unit;
  const std::string shownUnit = "&#60;\xC3\xA9\xE4\xB8\xAD\"x ";
  std::string shown;
  while (shown.size() < description.size() * 2) shown += shownUnit;

  const Expected& e = ExpectedOf("container-runtime-reverse-shell.json");
  Expected head = e;
  head.description = "";
  std::string lines = ExpectedContent(head);
  lines.pop_back();  // the Description line's newline
  struct Case {
    std::vector<std::string> extra;
    std::size_t elements;  // the card's own, the details, the button, the mention
  };
  const Case cases[] = {
      {{"CARD_DETAILS=off"}, 1},
      {{"CARD_DETAILS=on"}, 3},
      {{"CARD_DETAILS=on", "WEBHOOK_SECRET=SEC-1a2b3c", "MENTION=all"}, 4},
  };
  for (const auto& [extra, elements] : cases) {
    SCOPED_TRACE(extra.back());
    SetUp();
    auto result = Run({Queued("long", WithDescription(description))}, Environment("0", extra));
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), 1u) << result.err;
    const std::string& body = requests[0].body;
    EXPECT_LE(body.size(), kBotBodyLimit);
    EXPECT_GT(body.size(), kBotBodyLimit - 16);  // cut no further than it must
    const std::string content = OwnContent(body);
    ASSERT_TRUE(content.starts_with(lines)) << content.substr(0, 1000);
    ASSERT_TRUE(content.ends_with("\xE2\x80\xA6\n")) << content.substr(content.size() - 100);
    const std::string kept = content.substr(lines.size(), content.size() - lines.size() - 4);
    EXPECT_TRUE(shown.starts_with(kept));
    // Cut before a character or an entity, never inside one.
    const std::size_t inUnit = kept.size() % shownUnit.size();
    EXPECT_THAT(inUnit, testing::AnyOf(0u, 5u, 7u, 10u, 11u, 12u));
    auto card = nlohmann::json::parse(body);
    EXPECT_EQ(card["card"]["header"]["title"]["content"], e.type);
    ASSERT_EQ(card["card"]["elements"].size(), elements);
    if (elements > 1) {
      EXPECT_EQ(card["card"]["elements"][1]["text"]["content"], kDetails.at(e.file));
    }
    if (elements > 3) {
      EXPECT_EQ(card["card"]["elements"][3]["text"]["content"], "<at id=all></at>");
    }
  }
}

// Up to the bound the card is posted as it is; one byte more is cut.
TEST_F(CollectedFindings, ACardThatFitsTheBotIsNotCut) {
  Run({Queued("empty", WithDescription(""))}, Environment("0"));
  ASSERT_EQ(webhook_->Requests().size(), 1u);
  const std::size_t emptySize = webhook_->Requests()[0].body.size();
  const std::string fits(kBotBodyLimit - emptySize, 'x');
  SetUp();
  auto result =
      Run({Queued("fits", WithDescription(fits)), Queued("over", WithDescription(fits + "y"))},
          Environment("0"));
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 2u) << result.err;
  EXPECT_EQ(requests[0].body.size(), kBotBodyLimit);
  EXPECT_THAT(OwnContent(requests[0].body), testing::EndsWith(fits + "\n"));
  EXPECT_EQ(requests[1].body.size(), kBotBodyLimit);
  EXPECT_THAT(OwnContent(requests[1].body),
              testing::EndsWith(fits.substr(0, fits.size() - 3) + "\xE2\x80\xA6\n"));
}

TEST_F(CollectedFindings, FindingsInChinaAndGovCloudOpenTheirConsoles) {
  const std::pair<std::string, std::string> cases[] = {
      {"cn-north-1", "https://console.amazonaws.cn/guardduty/home?region=cn-north-1"},
      {"us-gov-west-1", "https://console.amazonaws-us-gov.com/guardduty/home?region=us-gov-west-1"},
  };
  for (const auto& [region, console] : cases) {
    SetUp();
    auto event = CollectedEvent("lambda-c2-activity.json");
    event["region"] = region;
    event["detail"]["region"] = region;
    auto result = RunWithDetails(event.dump());
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), 1u) << result.err;
    EXPECT_EQ(AddedElements(nlohmann::json::parse(requests[0].body)).url,
              console + "#/findings?search=id%3D8cc0e2a4b6d8f0a2c4e6b8d0f2a4c6e8");
  }
}

TEST_F(CollectedFindings, AMalformedCardDetailsFailsEveryInvocation) {
  std::vector<testsupport::QueuedInvocation> invocations = {
      Queued("sent", Message("lambda-c2-activity.json")),
      Queued("dropped", Message("instance-port-probe.json"))};
  auto result = Run(invocations, Environment("5", {"CARD_DETAILS=yes please"}));
  EXPECT_TRUE(webhook_->Requests().empty());
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 2u) << result.err;
  for (const auto& post : posts) {
    EXPECT_EQ(post.operation, testsupport::Operation::Error);
    auto record = nlohmann::json::parse(post.body, nullptr, false);
    EXPECT_EQ(record.value("errorType", ""), "ConfigError");
    EXPECT_EQ(record.value("errorMessage", ""), R"(CARD_DETAILS: "yes please" is not on or off)");
  }
}

}  // namespace
}  // namespace systemtest
