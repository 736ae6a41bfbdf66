// The deployment package, unpacked at /var/task of an otherwise empty root
// and run there chrooted, as Lambda runs it: nothing of the host's libraries
// or certificate bundles is in reach, so a missing library, a wrong loader
// path or a certificate lookup that only works on Debian fails here.
//
// The arm64 package runs under qemu-user, which the test copies into the
// root and calls itself (these machines register no binfmt handler).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/gzip.h"
#include "tests/support/hmac.h"
#include "tests/support/lambda_root.h"
#include "tests/support/process.h"
#include "tests/support/secrets_answers.h"
#include "tests/support/sigv4_check.h"
#include "tests/support/sqs_answers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kKey[] = "pkg-Key-0123456789abcdef";
constexpr char kDelivered[] = "The message has been successfully sent to the Feishu robot";
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kChroot[] = "/usr/sbin/chroot";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

testsupport::ProcessResult RunTool(const std::string& program,
                                   const std::vector<std::string>& args) {
  return testsupport::Process::Start(program, args, {"PATH=/usr/bin:/bin"}).Wait(60s);
}

// One package under test.
struct Target {
  std::string arch;
  std::string zip;
  std::string emulator;  // host path of the user-mode emulator; empty: runs natively
};

std::string TargetName(const testing::TestParamInfo<Target>& info) {
  return info.param.arch;
}
void PrintTo(const Target& target, std::ostream* out) {
  *out << target.arch;
}

// An empty root with only what Lambda's environment offers the function
// (see tests/support/lambda_root.h), with the trusted authorities at Amazon
// Linux's bundle path and nowhere else, and nothing set that names them.
// No shell either: the package's bootstrap is the executable itself.
class LambdaRoot {
 public:
  LambdaRoot(const Target& target, const std::string& bundle) {
    // In the build tree rather than /tmp, which may be mounted noexec.
    std::string dir = (fs::path(ROOTS_DIR) / "lambda-root-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    testsupport::MakeLambdaRoot(dir_, target.zip, bundle);
    if (!target.emulator.empty()) {
      fs::copy_file(target.emulator, dir_ / "emulator");
      command_.push_back("/emulator");
    }
    command_.push_back("/var/task/bootstrap");
  }
  ~LambdaRoot() { fs::remove_all(dir_); }
  LambdaRoot(const LambdaRoot&) = delete;
  LambdaRoot& operator=(const LambdaRoot&) = delete;

  const fs::path& Dir() const { return dir_; }

  // Starts the package's bootstrap, as the Lambda service would, with `env`.
  testsupport::Process Start(const std::vector<std::string>& env) const {
    std::vector<std::string> args = {"--mount", "--", "/bin/sh", LAMBDA_ROOT_SCRIPT, dir_.string()};
    args.insert(args.end(), command_.begin(), command_.end());
    return testsupport::Process::Start(kUnshare, args, env);
  }

 private:
  fs::path dir_;
  std::vector<std::string> command_;
};

// The local stand-ins of one run: the Runtime API, and the webhook for
// open.feishu.cn behind a CONNECT proxy.
struct Services {
  explicit Services(const testsupport::ServerIdentity& feishu)
      : webhook(feishu), proxy(webhook.Port()) {}
  testsupport::TlsWebhook webhook;
  testsupport::ConnectProxy proxy;
  testsupport::FakeRuntimeApi api;
};

struct Outcome {
  testsupport::ProcessResult result;
  std::chrono::microseconds toFirstRequest{0};  // from the start to the first GET next
};

// `payload` as the only invocation, after which the Runtime API answers 500
// to GET next, which ends the runtime client.
void QueueAndEnd(Services& services, const std::string& payload) {
  testsupport::QueuedInvocation invocation;
  invocation.payload = payload;
  services.api.Queue(invocation);
  services.api.EndAfterQueue();
}

// One invocation of `payload` per request ID, then the same end.
void QueueAndEnd(Services& services, const std::string& payload,
                 const std::vector<std::string>& requestIds) {
  for (const std::string& id : requestIds) {
    testsupport::QueuedInvocation invocation;
    invocation.requestId = id;
    invocation.payload = payload;
    services.api.Queue(invocation);
  }
  services.api.EndAfterQueue();
}

// Waits for the end of a run that `QueueAndEnd` set up.
Outcome Serve(const Services& services, testsupport::Process process) {
  auto result = process.Wait(90s);
  Outcome run{std::move(result)};
  const auto requests = services.api.Requests();
  if (!requests.empty()) {
    run.toFirstRequest =
        std::chrono::duration_cast<std::chrono::microseconds>(requests[0].at - process.started());
  }
  return run;
}

// Lambda's own variables for a provided.al2023 function, and the function's.
std::vector<std::string> LambdaEnvironment(const Services& services) {
  return {
      "AWS_LAMBDA_RUNTIME_API=" + services.api.Address(),
      "LAMBDA_TASK_ROOT=/var/task",
      "LAMBDA_RUNTIME_DIR=/var/runtime",
      "_HANDLER=bootstrap",
      "AWS_LAMBDA_FUNCTION_NAME=guardduty-feishu",
      "AWS_LAMBDA_FUNCTION_MEMORY_SIZE=128",
      "AWS_REGION=us-east-1",
      "TZ=:UTC",
      "LANG=en_US.UTF-8",
      "PATH=/usr/local/bin:/usr/bin/:/bin:/opt/bin",
      // Points at the host's folders; the package must not depend on them.
      "LD_LIBRARY_PATH=/var/lang/lib:/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:"
      "/var/task:/var/task/lib:/opt/lib",
      "HTTPS_PROXY=" + services.proxy.Url(),
      std::string("WEBHOOK_KEY=") + kKey,
      "ALERT_LEVEL=4",
  };
}

std::string Sample() {
  return ReadFile(fs::path(SOURCE_ROOT) / "samples/ec2-bitcoin-dns.json");
}

// The finding's event of the sample, as the text of its SNS message.
std::string FindingMessage() {
  return nlohmann::json::parse(Sample())["Records"][0]["Sns"]["Message"].get<std::string>();
}

class Package : public testing::TestWithParam<Target> {
 protected:
  // The authorities a real host trusts, the test CA among them.
  static void SetUpTestSuite() {
    ca_ = std::make_unique<testsupport::TestCa>();
    feishu_ = ca_->IssueServer("open.feishu.cn");
    bundle_ = testsupport::FullBundle(ca_->CertFile());
  }
  static void TearDownTestSuite() { ca_.reset(); }

  void SetUp() override {
    const Target& target = GetParam();
    if (!fs::exists(target.zip)) {
      GTEST_SKIP() << target.zip << " was not built (make package ARCH=" << target.arch << ")";
    }
    if (!target.emulator.empty() && !fs::exists(target.emulator)) {
      GTEST_SKIP() << target.emulator << " is missing (Debian's qemu-user-static)";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot and mounts";
    // Both the mount namespace and chroot must be allowed here.
    auto probe = RunTool(kUnshare, {"--mount", "--", kChroot, "/", "/bin/true"});
    if (probe.exitCode != 0) {
      GTEST_SKIP() << "chroot in a mount namespace is not permitted here: " << probe.err;
    }
    root_ = std::make_unique<LambdaRoot>(target, bundle_);
  }

  // Runs the package with `payload` as the only invocation.
  Outcome RunPackage(Services& services, const std::string& payload) {
    QueueAndEnd(services, payload);
    return Serve(services, root_->Start(LambdaEnvironment(services)));
  }

  // The card that this build's bootstrap sends for the sample, with `extra`
  // in its environment.
  std::string CardOfTheBuild(const std::vector<std::string>& extra) {
    Services reference(feishu_);
    QueueAndEnd(reference, Sample());
    auto env = LambdaEnvironment(reference);
    env.push_back("SSL_CERT_FILE=" + ca_->CertFile());
    env.insert(env.end(), extra.begin(), extra.end());
    Serve(reference, testsupport::Process::Start(BOOTSTRAP_PATH, {}, env));
    const auto requests = reference.webhook.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests[0].body;
  }

  static std::unique_ptr<testsupport::TestCa> ca_;
  static testsupport::ServerIdentity feishu_;
  static std::string bundle_;
  std::unique_ptr<LambdaRoot> root_;
};

std::unique_ptr<testsupport::TestCa> Package::ca_;
testsupport::ServerIdentity Package::feishu_;
std::string Package::bundle_;

TEST_P(Package, DeliversAFindingFromAnEmptyRoot) {
  Services services(feishu_);
  const Outcome run = RunPackage(services, Sample());
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.out, "serverity:  8\nResourceType:  Instance\n");
  EXPECT_NE(run.result.err.find(kDelivered), std::string::npos) << run.result.err;

  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 1u) << run.result.err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Response);
  EXPECT_EQ(posts[0].body, "null");

  const auto delivered = services.webhook.Requests();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].method, "POST");
  EXPECT_EQ(delivered[0].target, std::string("/open-apis/bot/v2/hook/") + kKey);
  ASSERT_FALSE(services.proxy.Requests().empty());
  EXPECT_EQ(services.proxy.Requests()[0].requestLine, "CONNECT open.feishu.cn:443 HTTP/1.1");
  // HTTP/2 stays offered, whichever libcurl and nghttp2 the module carries.
  const auto handshakes = services.webhook.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].serverName, "open.feishu.cn");
  EXPECT_EQ(handshakes[0].offeredAlpn, (std::vector<std::string>{"h2", "http/1.1"}));

  // The package sends the very card that the build it came from sends.
  EXPECT_EQ(delivered[0].body, CardOfTheBuild({}));

  // Once with the details: the plain card's element, then the details and
  // the button, as the build sends them.
  Services detailed(feishu_);
  QueueAndEnd(detailed, Sample());
  auto env = LambdaEnvironment(detailed);
  env.push_back("CARD_DETAILS=on");
  const Outcome detailedRun = Serve(detailed, root_->Start(env));
  ASSERT_EQ(detailed.webhook.Requests().size(), 1u) << detailedRun.result.err;
  const std::string withDetails = detailed.webhook.Requests()[0].body;
  const std::string& plain = delivered[0].body;
  EXPECT_TRUE(withDetails.starts_with(plain.substr(0, plain.size() - 3) + ",{")) << withDetails;
  EXPECT_NE(withDetails.find(R"("url":"https://console.aws.amazon.com/guardduty/home?region=)"),
            std::string::npos)
      << withDetails;
  EXPECT_EQ(withDetails, CardOfTheBuild({"CARD_DETAILS=on"}));

  RecordProperty("start_to_first_request_us", std::to_string(run.toFirstRequest.count()));
  std::cout << GetParam().arch << ": first GET next " << run.toFirstRequest.count()
            << " us after the start (mounts and chroot included)\n";
}

// The key and signing secret from Secrets Manager, through the module's own
// libcurl signer and OpenSSL: an error answer fails the invocation with its
// type and message, the next one fetches afresh, and the one after uses
// what it fetched. Every request's signature is checked here.
TEST_P(Package, FetchesItsKeyFromSecretsManager) {
  Services services(feishu_);
  testsupport::TlsWebhook secrets(ca_->IssueServer(testsupport::kSecretsHost));
  services.proxy.Route(testsupport::kSecretsHost, secrets.Port());
  const std::string signing = "pkg-Stored-Secret-42";
  secrets.SetScript({testsupport::AwsErrorAnswer(400, "AccessDeniedException", "Message",
                                                 "User is not authorized"),
                     testsupport::SecretValueAnswer(testsupport::SecretText(kKey, signing))});
  QueueAndEnd(services, Sample(), {"denied", "fetched", "cached"});
  const testsupport::AwsCredentials role{"ASIAQ7EXAMPLE4PKG", "pkg/Secret+Access/Key0123456789",
                                         "IQoJb3JpZ2luX2VjEpkg/token+0123=="};
  auto env = LambdaEnvironment(services);
  std::erase(env, std::string("WEBHOOK_KEY=") + kKey);
  env.insert(env.end(), {std::string("WEBHOOK_SECRETS_ID=") + testsupport::kSecretArn,
                         "AWS_ACCESS_KEY_ID=" + role.accessKeyId,
                         "AWS_SECRET_ACCESS_KEY=" + role.secretAccessKey,
                         "AWS_SESSION_TOKEN=" + role.sessionToken});
  const Outcome run = Serve(services, root_->Start(env));
  EXPECT_FALSE(run.result.timedOut);
  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 3u) << run.result.err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Error);
  EXPECT_NE(posts[0].body.find("status 400: AccessDeniedException: User is not authorized"),
            std::string::npos)
      << posts[0].body;
  EXPECT_EQ(posts[1].body, "null");
  EXPECT_EQ(posts[2].body, "null");
  const auto asked = secrets.Requests();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& request : asked) {
    EXPECT_EQ(testsupport::Sigv4Problem(request, role, testsupport::kRegion, "secretsmanager"),
              std::nullopt);
  }
  const auto delivered = services.webhook.Requests();
  ASSERT_EQ(delivered.size(), 2u);
  for (const auto& card : delivered) {
    EXPECT_EQ(card.target, std::string("/open-apis/bot/v2/hook/") + kKey);
    const std::string timestamp = card.body.substr(14, card.body.find('"', 14) - 14);
    EXPECT_TRUE(
        card.body.starts_with(R"({"timestamp":")" + timestamp + R"(","sign":")" +
                              testsupport::HmacSha256Base64(timestamp + "\n" + signing, "") + "\""))
        << card.body;
  }
}

// The certificate authorities in the root's bundle are the only ones
// trusted: a webhook whose certificate another authority issued (one of
// the same name as the test CA, and none of the bundle's) gets no request,
// with the verification failure logged.
TEST_P(Package, RefusesAWebhookItsBundleDoesNotVouchFor) {
  testsupport::TestCa otherCa;
  Services services(otherCa.IssueServer("open.feishu.cn"));
  const Outcome run = RunPackage(services, Sample());
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_NE(run.result.err.find("An error occurred while sending the request to the Feishu robot"),
            std::string::npos)
      << run.result.err;
  EXPECT_NE(run.result.err.find("SSL certificate problem"), std::string::npos) << run.result.err;
  EXPECT_TRUE(services.webhook.Requests().empty());
  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 1u) << run.result.err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Error);
}

// Puts this machine's zone file of Asia/Shanghai into the root, where the
// C library and the function look for it; false where this machine has none.
bool PutShanghaisZoneFile(const fs::path& root) {
  const fs::path zoneFile = root / "usr/share/zoneinfo/Asia/Shanghai";
  if (!fs::exists("/usr/share/zoneinfo/Asia/Shanghai")) return false;
  fs::create_directories(zoneFile.parent_path());
  fs::copy_file("/usr/share/zoneinfo/Asia/Shanghai", zoneFile);
  return true;
}

// The root has no zone data until one zone's file is put in: a zone without
// data is shown as UTC, saying so once; a POSIX rule needs none.
TEST_P(Package, ShowsTimesInTzOrInUtcWhereTheRootHasNoZoneData) {
  const std::string note =
      "The time zone data of TZ Asia/Shanghai was not found; times are shown in UTC";
  struct ZoneCase {
    const char* tz;
    bool withZoneFile;
    const char* launchTime;
    bool noted;
  };
  for (const ZoneCase& c : {ZoneCase{"Asia/Shanghai", false, "03:19:40 UTC", true},
                            ZoneCase{"CST-8", false, "11:19:40 CST", false},
                            ZoneCase{"Asia/Shanghai", true, "11:19:40 CST", false}}) {
    if (c.withZoneFile && !PutShanghaisZoneFile(root_->Dir()))
      GTEST_SKIP() << "no tzdata installed";
    Services services(feishu_);
    QueueAndEnd(services, Sample());
    auto env = LambdaEnvironment(services);
    std::replace(env.begin(), env.end(), std::string("TZ=:UTC"), std::string("TZ=") + c.tz);
    const Outcome run = Serve(services, root_->Start(env));
    EXPECT_EQ(run.result.err.find(note) != std::string::npos, c.noted)
        << c.tz << ": " << run.result.err;
    ASSERT_EQ(services.webhook.Requests().size(), 1u) << run.result.err;
    EXPECT_NE(services.webhook.Requests()[0].body.find(
                  std::string("Launch Time**:    2024-04-23 ") + c.launchTime),
              std::string::npos)
        << c.tz << (c.withZoneFile ? " with its zone file" : "");
  }
}

// The card's zone is read by the function from the root's zone data, which
// the package does not carry: without it the card's times are UTC, said so
// at each invocation; with the zone's file put in, they are in the zone.
TEST_P(Package, ShowsTheCardsTimesInItsZoneOrInUtcWhereTheRootHasNoZoneData) {
  const std::string note =
      "The time zone data of CARD_TIME_ZONE Asia/Shanghai was not found; the card's times are "
      "shown in UTC";
  for (const bool withZoneFile : {false, true}) {
    if (withZoneFile && !PutShanghaisZoneFile(root_->Dir())) GTEST_SKIP() << "no tzdata installed";
    Services services(feishu_);
    QueueAndEnd(services, Sample());
    auto env = LambdaEnvironment(services);
    env.insert(env.end(), {"CARD_LANGUAGES=zh_cn,en_us", "CARD_TIME_ZONE=Asia/Shanghai"});
    const Outcome run = Serve(services, root_->Start(env));
    EXPECT_EQ(run.result.err.find(note) != std::string::npos, !withZoneFile) << run.result.err;
    ASSERT_EQ(services.webhook.Requests().size(), 1u) << run.result.err;
    const std::string shown = withZoneFile ? "2024-04-23 11:19:40 CST" : "2024-04-23 03:19:40 UTC";
    const std::string body = services.webhook.Requests()[0].body;
    EXPECT_NE(body.find("Alert Time**:    " + shown), std::string::npos) << body;
    EXPECT_NE(body.find("告警时间**:    " + shown), std::string::npos) << body;
  }
}

// Lark's host, a card signed by the module's own OpenSSL, and the answers
// that report a refusal (gzip-compressed, decoded by the module's own zlib)
// and a rate limit, waited out and posted again, signed afresh, then a
// delivery by the same process.
TEST_P(Package, SignsForLarkAndReadsTheAnswers) {
  Services services(ca_->IssueServer("open.larksuite.com"));
  services.webhook.SetScript(
      {{.headers = {{"Content-Encoding", "gzip"}},
        .body = testsupport::Gzip(R"({"code":19024,"msg":"Key Words Not Found","data":{}})")},
       {.status = 429}});
  QueueAndEnd(services, Sample(), {"refused", "limited", "delivered"});
  const std::string secret = "pkg-Secret-fedcba9876543210";
  auto env = LambdaEnvironment(services);
  env.insert(env.end(), {"WEBHOOK_HOST=open.larksuite.com", "WEBHOOK_SECRET=" + secret});
  const std::time_t before = std::time(nullptr);
  const Outcome run = Serve(services, root_->Start(env));
  const std::time_t after = std::time(nullptr);
  EXPECT_FALSE(run.result.timedOut);
  const std::string& err = run.result.err;
  EXPECT_NE(err.find("An error occurred while sending a message to the Feishu robot, code: 19024, "
                     "msg: Key Words Not Found\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("status code: 429\n"), std::string::npos) << err;
  EXPECT_NE(err.find("The card waited 1.0 s for the Feishu robot's rate limit (refused for rate: "
                     "status code 429)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(kDelivered), std::string::npos) << err;
  EXPECT_EQ(err.find(secret), std::string::npos) << err;

  // The refused card fails its invocation; the rate-limited one is posted
  // again and shown.
  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 3u) << err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Error);
  EXPECT_EQ(posts[0].body,
            R"({"errorMessage":"An error occurred while sending a message to the Feishu robot, )"
            R"(code: 19024, msg: Key Words Not Found","errorType":"CardRefused"})");
  EXPECT_EQ(posts[1].operation, testsupport::Operation::Response);
  EXPECT_EQ(posts[2].operation, testsupport::Operation::Response);

  EXPECT_EQ(services.proxy.Requests().at(0).requestLine, "CONNECT open.larksuite.com:443 HTTP/1.1");
  const auto delivered = services.webhook.Requests();
  ASSERT_EQ(delivered.size(), 4u);
  for (const auto& request : delivered) {
    const std::string& body = request.body;
    const std::string timestamp = body.substr(14, body.find('"', 14) - 14);
    ASSERT_FALSE(timestamp.empty()) << body;
    EXPECT_GE(std::stoll(timestamp), before);
    EXPECT_LE(std::stoll(timestamp), after);
    const std::string prefix = R"({"timestamp":")" + timestamp + R"(","sign":")" +
                               testsupport::HmacSha256Base64(timestamp + "\n" + secret, "") +
                               R"(","msg_type":"interactive",)";
    EXPECT_EQ(body.substr(0, prefix.size()), prefix);
  }
}

// A replay of two kept findings, one in each form the queue holds: both
// delivered, both deleted, each SQS request signed by the module.
TEST_P(Package, ReplaysTheKeptFindings) {
  Services services(feishu_);
  testsupport::TlsWebhook sqs(ca_->IssueServer(testsupport::kSqsHost));
  services.proxy.Route(testsupport::kSqsHost, sqs.Port());
  sqs.SetScript({testsupport::ReceiveAnswer({testsupport::FailedInvocationRecord(Sample()),
                                             testsupport::QueuedNotification(FindingMessage())}),
                 testsupport::EmptyAnswer(), testsupport::EmptyAnswer(),
                 testsupport::ReceiveAnswer({})});
  QueueAndEnd(services, R"({"replay":"undelivered"})");
  const testsupport::AwsCredentials role{"ASIAQ7EXAMPLE4PKG", "pkg/Secret+Access/Key0123456789",
                                         "IQoJb3JpZ2luX2VjEpkg/token+0123=="};
  auto env = LambdaEnvironment(services);
  env.insert(env.end(), {std::string("UNDELIVERED_QUEUE_URL=") + testsupport::kQueueUrl,
                         "AWS_ACCESS_KEY_ID=" + role.accessKeyId,
                         "AWS_SECRET_ACCESS_KEY=" + role.secretAccessKey,
                         "AWS_SESSION_TOKEN=" + role.sessionToken});
  const Outcome run = Serve(services, root_->Start(env));
  EXPECT_FALSE(run.result.timedOut);
  const std::string& err = run.result.err;
  EXPECT_NE(err.find("The replay of undelivered findings ended: 2 delivered, 0 dropped, 0 still "
                     "failing, 0 left\n"),
            std::string::npos)
      << err;
  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 1u) << err;
  EXPECT_EQ(posts[0].body, "null");
  EXPECT_EQ(services.webhook.Requests().size(), 2u);
  const auto asked = sqs.Requests();
  ASSERT_EQ(asked.size(), 4u);
  for (const auto& request : asked) {
    EXPECT_EQ(testsupport::Sigv4Problem(request, role, "us-east-1", "sqs"), std::nullopt);
  }
  EXPECT_EQ(testsupport::FindHeader(asked[1].headers, "X-Amz-Target"), "AmazonSQS.DeleteMessage");
  EXPECT_EQ(testsupport::FindHeader(asked[2].headers, "X-Amz-Target"), "AmazonSQS.DeleteMessage");
}

// A burst through the packaged process is paced to the bot's windows (here
// 2 in any second): every card arrives, none is refused.
TEST_P(Package, PacesABurstToTheBotsLimits) {
  Services services(ca_->IssueServer("open.feishu.cn"));
  services.webhook.SetRateLimits({{2, 1000ms}}, {.body = R"({"code":11232,"msg":"limited"})"});
  QueueAndEnd(services, Sample(), {"burst-0", "burst-1", "burst-2", "burst-3", "burst-4"});
  auto env = LambdaEnvironment(services);
  env.push_back("WEBHOOK_RATE_LIMIT=2/1");
  const Outcome run = Serve(services, root_->Start(env));
  EXPECT_FALSE(run.result.timedOut);
  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 5u) << run.result.err;
  for (const auto& post : posts) EXPECT_EQ(post.operation, testsupport::Operation::Response);
  const auto requests = services.webhook.Requests();
  ASSERT_EQ(requests.size(), 5u) << run.result.err;
  for (const auto& request : requests) EXPECT_FALSE(request.refusedForRate);
  EXPECT_GE(requests.back().at - requests.front().at, 2s);  // the fifth two seconds after the first
}

// Besides the executable and the module, the package holds glibc's loader
// and libraries only: the module carries libcurl, nghttp2 and OpenSSL
// within itself. (A build whose module links the system's shared libcurl
// makes a package with all of that libcurl's libraries.)
TEST_P(Package, HoldsNothingButGlibcBesidesItsOwnCode) {
  if (GetParam().arch == "x86_64" && !PACKAGE_X86_64_STATIC_CURL) {
    GTEST_SKIP() << "this build's module links the system's shared libcurl";
  }
  std::vector<std::string> libraries;
  for (const auto& entry : fs::directory_iterator(root_->Dir() / "var/task/lib")) {
    libraries.push_back(entry.path().filename().string());
  }
  ASSERT_FALSE(libraries.empty());
  for (const std::string& name : libraries) {
    EXPECT_TRUE(name.starts_with("ld-linux-") || name == "libc.so.6" || name == "libm.so.6")
        << name;
  }
}

// The executable and the module are linked with full RELRO: bound at load
// (BIND_NOW), their relocated data, GOT included, read-only afterwards.
TEST_P(Package, IsLinkedWithFullRelro) {
  for (const char* file : {"bootstrap", "https_module.so"}) {
    SCOPED_TRACE(file);
    const std::string path = (root_->Dir() / "var/task" / file).string();
    const auto dynamic = RunTool("/usr/bin/readelf", {"-d", "--wide", path});
    EXPECT_NE(dynamic.out.find("(FLAGS)              BIND_NOW"), std::string::npos) << dynamic.out;
    EXPECT_NE(dynamic.out.find("Flags: NOW"), std::string::npos) << dynamic.out;
    const auto segments = RunTool("/usr/bin/readelf", {"-l", "--wide", path});
    EXPECT_NE(segments.out.find("GNU_RELRO"), std::string::npos) << segments.out;
  }
}

// Neither the proxy's user information, in a proxy string that libcurl
// refuses and quotes, nor the card, after a redirect to plain HTTP, leaves
// what the module's own libcurl is given.
TEST_P(Package, KeepsTheProxysPasswordAndTheCardOutOfSight) {
  const std::string password = "pkg-canary-ProxyPass";
  Services services(feishu_);
  QueueAndEnd(services, Sample());
  auto env = LambdaEnvironment(services);
  std::erase(env, "HTTPS_PROXY=" + services.proxy.Url());
  env.push_back("HTTPS_PROXY=http://pkg-user:" + password +
                "#1@127.0.0.1:" + std::to_string(services.proxy.Port()));
  Outcome run = Serve(services, root_->Start(env));
  auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 1u) << run.result.err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Error);
  EXPECT_NE(posts[0].body.find("Unsupported proxy syntax in 'http://***@127.0.0.1:"),
            std::string::npos)
      << posts[0].body;
  for (const std::string& text : {run.result.out, run.result.err, posts[0].body}) {
    EXPECT_EQ(text.find("canary"), std::string::npos) << text;
    EXPECT_EQ(text.find("pkg-user"), std::string::npos) << text;
  }
  EXPECT_TRUE(services.proxy.Requests().empty());

  Services redirected(feishu_);
  const std::string plain = "http://127.0.0.1:" + std::to_string(redirected.proxy.Port()) + "/";
  redirected.webhook.SetScript({{307, {{"Location", plain + "plain"}}}});
  QueueAndEnd(redirected, Sample());
  run = Serve(redirected, root_->Start(LambdaEnvironment(redirected)));
  posts = redirected.api.Posts();
  ASSERT_EQ(posts.size(), 1u) << run.result.err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Error);
  EXPECT_NE(posts[0].body.find("redirect 307 to http:// refused"), std::string::npos)
      << posts[0].body;
  EXPECT_EQ(redirected.webhook.Requests().size(), 1u);
  for (const auto& request : redirected.proxy.Requests()) {
    EXPECT_EQ(request.requestLine, "CONNECT open.feishu.cn:443 HTTP/1.1");
  }
}

// A fault's stack trace comes from the executable's own line tables, which
// the packaging keeps and which must still be found through /proc/self/exe.
TEST_P(Package, ReportsAFaultWithItsSourceLines) {
  Services services(feishu_);
  const Outcome run = RunPackage(services, R"({"Records":[]})");
  EXPECT_EQ(run.result.exitCode, 1);
  const auto posts = services.api.Posts();
  ASSERT_EQ(posts.size(), 1u) << run.result.err;
  EXPECT_EQ(posts[0].operation, testsupport::Operation::Error);
  EXPECT_NE(posts[0].body.find(R"({"path":"main.cpp","line":)"), std::string::npos)
      << posts[0].body;
  EXPECT_NE(posts[0].body.find(R"("label":"lambdaHandler"})"), std::string::npos) << posts[0].body;
}

// Lambda takes at most 50 MB zipped for a direct upload and 250 MB unzipped.
TEST_P(Package, FitsLambdaSizeLimits) {
  EXPECT_LE(fs::file_size(GetParam().zip), 50'000'000u);
  std::uintmax_t unpacked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_->Dir() / "var/task")) {
    if (entry.is_regular_file()) unpacked += entry.file_size();
  }
  EXPECT_LE(unpacked, 250'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Architectures, Package,
                         testing::Values(Target{"x86_64", PACKAGE_ZIP_X86_64, ""},
                                         Target{"arm64", PACKAGE_ZIP_ARM64,
                                                "/usr/bin/qemu-aarch64-static"}),
                         TargetName);

}  // namespace
