// The key and signing secret from a Secrets Manager secret: the built
// function as a process, against the local Secrets Manager over TLS
// through the proxy, each of its requests checked for a valid signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/hmac.h"
#include "tests/system/secrets_fixture.h"

namespace systemtest {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::FindHeader;
using testsupport::Operation;
using testsupport::QueuedInvocation;

constexpr char kStoredKey[] = "d1e2f3a4-stored-key-0042";
constexpr char kStoredSecret[] = "stored-Signing-Secret-77";
constexpr char kHookPath[] = "/open-apis/bot/v2/hook/";

std::string Delivered() {
  return SnsPayload(Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8)"));
}

QueuedInvocation Queued(std::string requestId, std::string payload = Delivered()) {
  QueuedInvocation invocation;
  invocation.requestId = std::move(requestId);
  invocation.payload = std::move(payload);
  return invocation;
}

nlohmann::json ErrorRecord(const testsupport::RecordedRequest& post) {
  EXPECT_EQ(post.operation, Operation::Error);
  return nlohmann::json::parse(post.body, nullptr, false);
}

class Secrets : public SecretsTest {};

// The request as the service takes it, and the card to the stored key,
// signed with the stored signing secret.
TEST_F(Secrets, DeliversWithTheKeyAndSigningSecretOfTheSecret) {
  secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey, kStoredSecret))});
  auto result = Run({Queued("one")}, SecretsEnvironment("1"));
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("The message has been successfully sent to the Feishu robot"));
  auto asked = secrets_->Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].target, "/");
  EXPECT_EQ(FindHeader(asked[0].headers, "Host"), kSecretsHost);
  EXPECT_EQ(FindHeader(asked[0].headers, "Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(FindHeader(asked[0].headers, "X-Amz-Target"), "secretsmanager.GetSecretValue");
  EXPECT_EQ(asked[0].body, std::string(R"({"SecretId":")") + kSecretArn + "\"}");
  ExpectSigned(*secrets_);

  auto cards = webhook_->Requests();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].target, std::string(kHookPath) + kStoredKey);
  auto card = nlohmann::json::parse(cards[0].body, nullptr, false);
  ASSERT_TRUE(card.is_object()) << cards[0].body;
  const std::string timestamp = card.value("timestamp", "");
  EXPECT_EQ(card.value("sign", ""),
            testsupport::HmacSha256Base64(timestamp + "\n" + kStoredSecret, ""));
  ASSERT_EQ(api_->Posts().size(), 1u);
  EXPECT_EQ(api_->Posts()[0].operation, Operation::Response);
}

// Both sessions of the role's credentials: with a session token (as Lambda
// gives a role's) and without (a user's long-term keys).
TEST_F(Secrets, SignsWithAndWithoutASessionToken) {
  for (const std::string token :
       {"IQoJb3JpZ2luX2VjEZq7-canary-SessionToken/4f2a9c+e1b7d3k==", ""}) {
    SCOPED_TRACE(token.empty() ? "without a token" : "with a token");
    SetUp();
    credentials_.sessionToken = token;
    secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey))});
    auto result = Run({Queued("one")}, SecretsEnvironment("1"));
    EXPECT_THAT(LogMessages(result.err),
                ElementsAre("The message has been successfully sent to the Feishu robot"));
    ASSERT_EQ(secrets_->Requests().size(), 1u);
    EXPECT_EQ(FindHeader(secrets_->Requests()[0].headers, "X-Amz-Security-Token").has_value(),
              !token.empty());
    ExpectSigned(*secrets_);
    ASSERT_EQ(webhook_->Requests().size(), 1u);
    // Without a signing secret in the secret the card goes unsigned.
    EXPECT_TRUE(webhook_->Requests()[0].body.starts_with(R"({"msg_type":)"));
  }
}

// A warm process asks once for several cards; a dropped finding never asks.
TEST_F(Secrets, FetchesOnceForTheCardsOfAWarmProcessAndNeverForDroppedOnes) {
  secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey))});
  const std::string dropped =
      SnsPayload(Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":2)"));
  auto result =
      Run({Queued("dropped", dropped), Queued("one"), Queued("two")}, SecretsEnvironment("4"));
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("The message has been successfully sent to the Feishu robot",
                          "The message has been successfully sent to the Feishu robot"));
  EXPECT_EQ(secrets_->Requests().size(), 1u);
  EXPECT_EQ(webhook_->Requests().size(), 2u);
  EXPECT_EQ(secrets_->Handshakes().size(), 1u);

  SetUp();
  result = Run({Queued("dropped", dropped)}, SecretsEnvironment("4"));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(secrets_->Requests().empty());
  EXPECT_TRUE(proxy_->Requests().empty());
  ASSERT_EQ(api_->Posts().size(), 1u);
  EXPECT_EQ(api_->Posts()[0].operation, Operation::Response);
}

// Five minutes after the fetch the next card fetches again, so a rotated
// key takes effect. The process's clocks are moved on by libfaketime,
// between two invocations, through the file it reads at every call.
TEST_F(Secrets, FetchesAgainFiveMinutesLater) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!std::filesystem::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
  const std::string clockFile = ca_->Dir() + "/faketime-offset";
  std::ofstream(clockFile) << "+0\n";
  secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey)),
                       SecretValueAnswer(SecretText("rotated-key-0043"))});
  auto process = testsupport::Process::Start(
      BOOTSTRAP_PATH, {},
      SecretsEnvironment("1", {"LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + clockFile,
                               "FAKETIME_NO_CACHE=1",
                               // A sanitized build's runtime would refuse to come second.
                               "ASAN_OPTIONS=verify_asan_link_order=0"}));
  api_->Queue(Queued("first"));
  api_->Queue(Queued("cached"));
  ASSERT_TRUE(api_->WaitForPosts(2, std::chrono::seconds(20)));
  std::ofstream(clockFile) << "+301\n";  // seconds
  api_->Queue(Queued("expired"));
  api_->Queue(Queued("cached again"));
  api_->EndAfterQueue();
  auto result = process.Wait(std::chrono::seconds(20));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(secrets_->Requests().size(), 2u);
  ExpectSigned(*secrets_);
  auto cards = webhook_->Requests();
  ASSERT_EQ(cards.size(), 4u) << result.err;
  EXPECT_EQ(cards[1].target, std::string(kHookPath) + kStoredKey);
  EXPECT_EQ(cards[2].target, std::string(kHookPath) + "rotated-key-0043");
  EXPECT_EQ(cards[3].target, std::string(kHookPath) + "rotated-key-0043");
}

struct FailureCase {
  const char* name;
  testsupport::ScriptedResponse answer;
  std::vector<std::string> says;  // in the error's message
  int attempts = 1;               // an answer worth trying again is asked for three times
};

// Every failure to get a usable key fails the invocation, so Lambda retries
// it and then keeps the finding; the error names the cause, never the
// secret's text; nothing goes to the webhook. The next card asks again.
TEST_F(Secrets, FailuresFailTheInvocationAndAreNotKept) {
  const std::string canary = "Zq7-canary-SecretText";
  const FailureCase cases[] = {
      {"AccessDenied",
       AwsErrorAnswer(400, "AccessDeniedException", "Message",
                      "User: arn:aws:sts::123456789012:assumed-role/fn-role/fn is not authorized "
                      "to perform: secretsmanager:GetSecretValue"),
       {"status 400: AccessDeniedException: User: arn:aws:sts::123456789012:assumed-role/"}},
      {"NotFound",
       AwsErrorAnswer(400, "ResourceNotFoundException", "message",
                      "Secrets Manager can't find the specified secret."),
       {"status 400: ResourceNotFoundException: Secrets Manager can't find the specified secret."}},
      {"QualifiedType",
       AwsErrorAnswer(400, "com.amazonaws.secretsmanager#DecryptionFailure", "message",
                      "the key\nis disabled"),
       {"status 400: DecryptionFailure: the key is disabled"}},
      {"GatewayPage", {502, {}, "<html><body>Bad Gateway</body></html>"}, {": status 502"}, 3},
      {"Throttled",
       AwsErrorAnswer(400, "ThrottlingException", "Message", "Rate exceeded"),
       {"status 400: ThrottlingException: Rate exceeded"},
       3},
      {"NoKey",
       SecretValueAnswer(R"({"WEBHOOK_SECRET":")" + canary + "\"}"),
       {"has no WEBHOOK_KEY of non-empty text"}},
      {"EmptyKey",
       SecretValueAnswer(R"({"WEBHOOK_KEY":""})"),
       {"has no WEBHOOK_KEY of non-empty text"}},
      {"KeyNotText",
       SecretValueAnswer(R"({"WEBHOOK_KEY":["Zq7-canary-SecretText"]})"),
       {"has no WEBHOOK_KEY of non-empty text"}},
      {"SigningSecretNotText",
       SecretValueAnswer(R"({"WEBHOOK_KEY":")" + canary + R"(","WEBHOOK_SECRET":7})"),
       {"has a WEBHOOK_SECRET that is not a text"}},
      {"PlainText", SecretValueAnswer(canary), {"is not a JSON object"}},
      {"JsonList", SecretValueAnswer("[\"" + canary + "\"]"), {"is not a JSON object"}},
      {"Truncated", SecretValueAnswer(R"({"WEBHOOK_KEY":")" + canary), {"is not a JSON object"}},
      {"BinaryOnly",
       {200,
        {},
        std::string(R"({"ARN":")") + kSecretArn + R"(","SecretBinary":"WnE3LWNhbmFyeQ=="})"},
       {"the secret holds a SecretBinary, not a SecretString"}},
      {"AnswerNotJson",
       {200, {}, "<html>" + canary + "</html>"},
       {"the answer is not a JSON object"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<testsupport::ScriptedResponse> script(c.attempts, c.answer);
    script.push_back(SecretValueAnswer(SecretText(kStoredKey)));
    secrets_->SetScript(script);
    auto result = Run({Queued("fails"), Queued("retried")}, SecretsEnvironment("1"));
    auto messages = LogMessages(result.err);
    ASSERT_EQ(messages.size(), 2u) << result.err;
    EXPECT_EQ(messages[1], "The message has been successfully sent to the Feishu robot");
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, messages[0]);
    auto record = ErrorRecord(posts[0]);
    EXPECT_EQ(record.value("errorType", ""), "SecretsManagerError");
    const std::string text = record.value("errorMessage", "");
    EXPECT_THAT(text, HasSubstr(kSecretArn));
    for (const std::string& part : c.says) EXPECT_THAT(text, HasSubstr(part));
    EXPECT_THAT(result.err + result.out, Not(HasSubstr("canary")));
    EXPECT_EQ(posts[1].operation, Operation::Response);
    EXPECT_EQ(secrets_->Requests().size(), c.attempts + 1u);
    ASSERT_EQ(webhook_->Requests().size(), 1u);
    EXPECT_EQ(webhook_->Requests()[0].target, std::string(kHookPath) + kStoredKey);
  }
}

// A service that takes the request and never answers fails the invocation
// within the fetch's share of the time: with 22 s left, half of what the
// result's room leaves is just under the attempt's 10 s, and no second try
// fits after it.
TEST_F(Secrets, AStalledServiceFailsTheInvocationWithinItsBound) {
  secrets_->SetScript({{.status = 200, .delay = std::chrono::seconds(60)}});
  const auto start = std::chrono::steady_clock::now();
  QueuedInvocation stalled = Queued("stalled");
  stalled.deadlineMs = DeadlineIn(std::chrono::seconds(22));
  auto result = Run({stalled}, SecretsEnvironment("1"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(19));  // Run's own limit is 20 s
  ASSERT_EQ(api_->Posts().size(), 1u) << result.err;
  auto record = ErrorRecord(api_->Posts()[0]);
  EXPECT_EQ(record.value("errorType", ""), "SecretsManagerError");
  EXPECT_THAT(record.value("errorMessage", ""), HasSubstr("timed out"));
  EXPECT_TRUE(webhook_->Requests().empty());
  EXPECT_EQ(secrets_->Requests().size(), 1u);
}

// A throttled or failed fetch is tried again, as the SDKs do, after a
// random wait of at most 1 s: the card goes out on the same invocation.
TEST_F(Secrets, AFetchThrottledOnceIsTriedAgain) {
  testsupport::ScriptedResponse reset;
  reset.fault = testsupport::WebhookFault::kResetConnection;
  const testsupport::ScriptedResponse firsts[] = {
      AwsErrorAnswer(400, "ThrottlingException", "Message", "Rate exceeded"),
      {503, {}, "Service Unavailable"},
      reset,
  };
  for (const auto& first : firsts) {
    SetUp();
    secrets_->SetScript({first, SecretValueAnswer(SecretText(kStoredKey))});
    auto result = Run({Queued("throttled")}, SecretsEnvironment("1"));
    EXPECT_THAT(LogMessages(result.err),
                ElementsAre("The message has been successfully sent to the Feishu robot"))
        << first.status;
    EXPECT_EQ(secrets_->Requests().size(), 2u);
    ASSERT_EQ(webhook_->Requests().size(), 1u);
    EXPECT_EQ(webhook_->Requests()[0].target, std::string(kHookPath) + kStoredKey);
  }
}

// The secret holds the key and signing secret: either variable set beside
// WEBHOOK_SECRETS_ID is a mistake, reported for every finding, dropped ones
// too, without a request and without showing the values.
TEST_F(Secrets, KeyOrSigningSecretBesideTheSecretIsAConfigError) {
  for (const std::string extra :
       {"WEBHOOK_KEY=Zq7-canary-EnvKey", "WEBHOOK_SECRET=Zq7-canary-Env"}) {
    for (const std::string level : {"1", "9"}) {
      SCOPED_TRACE(extra + ", ALERT_LEVEL " + level);
      SetUp();
      auto result = Run({Queued("conflict")}, SecretsEnvironment(level, {extra}));
      auto posts = api_->Posts();
      ASSERT_EQ(posts.size(), 1u);
      auto record = ErrorRecord(posts[0]);
      EXPECT_EQ(record.value("errorType", ""), "ConfigError");
      EXPECT_THAT(record.value("errorMessage", ""),
                  AllOf(HasSubstr("WEBHOOK_SECRETS_ID"), HasSubstr("WEBHOOK_KEY"),
                        HasSubstr("WEBHOOK_SECRET")));
      EXPECT_THAT(result.err + result.out, Not(HasSubstr("canary")));
      EXPECT_TRUE(secrets_->Requests().empty());
      EXPECT_TRUE(webhook_->Requests().empty());
    }
  }
  // Empty ones are unset ones.
  SetUp();
  secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey))});
  Run({Queued("empty")}, SecretsEnvironment("1", {"WEBHOOK_KEY=", "WEBHOOK_SECRET="}));
  ASSERT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_EQ(webhook_->Requests()[0].target, std::string(kHookPath) + kStoredKey);
}

// The endpoint variables of the AWS SDKs: the service's own first, then the
// general one, then the regional address.
TEST_F(Secrets, HonoursTheEndpointVariables) {
  struct Case {
    std::vector<std::string> env;
    std::string host;
  };
  const Case cases[] = {
      {{"AWS_ENDPOINT_URL_SECRETS_MANAGER=https://secrets.vpce.example"}, "secrets.vpce.example"},
      {{"AWS_ENDPOINT_URL=https://aws.local.example/"}, "aws.local.example"},
      {{"AWS_ENDPOINT_URL=https://aws.local.example",
        "AWS_ENDPOINT_URL_SECRETS_MANAGER=https://secrets.vpce.example"},
       "secrets.vpce.example"},
      {{"AWS_ENDPOINT_URL_SECRETS_MANAGER="}, kSecretsHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    secrets_ = std::make_unique<testsupport::TlsWebhook>(ca_->IssueServer(c.host));
    proxy_->Route(c.host, secrets_->Port());
    secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey))});
    auto result = Run({Queued("one")}, SecretsEnvironment("1", c.env));
    EXPECT_THAT(LogMessages(result.err),
                ElementsAre("The message has been successfully sent to the Feishu robot"));
    ASSERT_EQ(secrets_->Requests().size(), 1u);
    EXPECT_EQ(FindHeader(secrets_->Requests()[0].headers, "Host"), c.host);
    EXPECT_EQ(secrets_->Requests()[0].target, "/");
    ExpectSigned(*secrets_);
    EXPECT_EQ(proxy_->Requests().at(0).requestLine, "CONNECT " + c.host + ":443 HTTP/1.1");
  }
}

// The signed request carries the session token: an endpoint variable may
// send it in the clear only to this machine. Any other http:// address, or
// one without a scheme, fails the invocation with a ConfigError that names
// the variable, before any request.
TEST_F(Secrets, PlainHttpEndpointOfAnotherMachineIsAConfigError) {
  const std::vector<std::string> refused[] = {
      {"AWS_ENDPOINT_URL_SECRETS_MANAGER=http://secrets.vpce.example"},
      {"AWS_ENDPOINT_URL=http://127.0.0.1.aws.example:4566"},
      {"AWS_ENDPOINT_URL_SECRETS_MANAGER=secrets.vpce.example"},
      {"AWS_ENDPOINT_URL=https://aws.local.example",
       "AWS_ENDPOINT_URL_SECRETS_MANAGER=http://10.0.0.7"},
  };
  for (const auto& extra : refused) {
    SCOPED_TRACE(extra.back());
    SetUp();
    auto result = Run({Queued("plain")}, SecretsEnvironment("1", extra));
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u) << result.err;
    auto record = ErrorRecord(posts[0]);
    EXPECT_EQ(record.value("errorType", ""), "ConfigError");
    const std::string variable = extra.back().substr(0, extra.back().find('='));
    EXPECT_THAT(record.value("errorMessage", ""),
                HasSubstr(variable + " is not an https:// address"));
    EXPECT_TRUE(proxy_->Requests().empty());
    EXPECT_TRUE(webhook_->Requests().empty());
  }
}

// An error answer that quotes what the request carried shows none of the
// role's credentials, however long: a real session token is far longer
// than the 300 bytes of a message that are kept.
TEST_F(Secrets, ErrorAnswerThatEchoesTheCredentialsShowsNoneOfThem) {
  credentials_.sessionToken = "IQoJb3JpZ2luX2VjEZq7-canary-LongToken/";
  while (credentials_.sessionToken.size() < 1000) credentials_.sessionToken += "Zq7+AbCd";
  secrets_->SetScript({AwsErrorAnswer(
      400, "UnrecognizedClientException", "message",
      "The security token included in the request is invalid: " + credentials_.sessionToken +
          " (key " + credentials_.accessKeyId + ", " + credentials_.secretAccessKey + ")")});
  auto result = Run({Queued("echoed")}, SecretsEnvironment("1"));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u) << result.err;
  auto record = ErrorRecord(posts[0]);
  EXPECT_EQ(record.value("errorType", ""), "SecretsManagerError");
  EXPECT_THAT(record.value("errorMessage", ""),
              HasSubstr("status 400: UnrecognizedClientException: The security token included in "
                        "the request is invalid: *** (key ***, ***)"));
  for (const std::string& text : {result.err + result.out, posts[0].body}) {
    EXPECT_THAT(text, AllOf(Not(HasSubstr("canary")), Not(HasSubstr(credentials_.accessKeyId)),
                            Not(HasSubstr("Zq7+AbCd"))));
  }
}

struct RefusalCase {
  const char* name;
  testsupport::ScriptedResponse answer;  // the webhook's to the first card
  bool fetchedAgain;                     // the next card reads the secret again
};

// A key or signing secret that the bot refuses (status 404, code 19021) is
// forgotten at once, so the next card, a retry within the five minutes,
// reads the secret again and goes out with the rotated key. Other refusals
// keep what was fetched.
TEST_F(Secrets, RefusedKeyOrSignatureIsReadAgainByTheNextCard) {
  const RefusalCase cases[] = {
      {"KeyNotFound", {404}, true},
      {"SignatureRefused",
       {200, {}, R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour"})"},
       true},
      {"KeywordsNotFound", {200, {}, R"({"code":19024,"msg":"Key Words Not Found"})"}, false},
      {"ServerError", {500}, false},
  };
  constexpr char kRotatedKey[] = "rotated-key-0043";
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    secrets_->SetScript({SecretValueAnswer(SecretText(kStoredKey, kStoredSecret)),
                         SecretValueAnswer(SecretText(kRotatedKey, "rotated-Secret-78"))});
    webhook_->SetScript({c.answer});
    auto result = Run({Queued("refused"), Queued("retried")}, SecretsEnvironment("1"));
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 2u) << result.err;
    EXPECT_EQ(ErrorRecord(posts[0]).value("errorType", ""), "CardRefused");
    EXPECT_EQ(posts[1].operation, Operation::Response);
    EXPECT_EQ(secrets_->Requests().size(), c.fetchedAgain ? 2u : 1u);
    auto cards = webhook_->Requests();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].target, std::string(kHookPath) + kStoredKey);
    EXPECT_EQ(cards[1].target,
              std::string(kHookPath) + (c.fetchedAgain ? kRotatedKey : kStoredKey));
  }
}

// The verifier itself, against AWS's published example and a request that
// botocore's SigV4Auth signed (with a session token).
TEST(Sigv4Check, AgreesWithAwsAndBotocore) {
  testsupport::WebhookRequest iam{
      .method = "GET",
      .target = "/?Action=ListUsers&Version=2010-05-08",
      .version = "HTTP/1.1",
      .headers = {{"Host", "iam.amazonaws.com"},
                  {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                  {"X-Amz-Date", "20150830T123600Z"},
                  {"Authorization",
                   "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
                   "SignedHeaders=content-type;host;x-amz-date, "
                   "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"}},
      .body = ""};
  const testsupport::AwsCredentials example{"AKIDEXAMPLE",
                                            "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(testsupport::Sigv4Problem(iam, example, "us-east-1", "iam"), std::nullopt);

  const std::string token = "IQoJb3JpZ2luX2VjEZq7-canary-SessionToken/4f2a9c+e1b7d3k==";
  testsupport::WebhookRequest secrets{
      .method = "POST",
      .target = "/",
      .version = "HTTP/1.1",
      .headers = {{"Host", kSecretsHost},
                  {"Content-Type", "application/x-amz-json-1.1"},
                  {"X-Amz-Target", "secretsmanager.GetSecretValue"},
                  {"X-Amz-Date", "20150830T123600Z"},
                  {"X-Amz-Security-Token", token},
                  {"Authorization",
                   "AWS4-HMAC-SHA256 Credential=ASIAQ7EXAMPLE4ROLE/20150830/us-east-1/"
                   "secretsmanager/aws4_request, SignedHeaders=content-type;host;x-amz-date;"
                   "x-amz-security-token;x-amz-target, "
                   "Signature=370a515461e83d06574704c4cdb62c99c848bae4ebbe0a2bcf5e371b69a73f6f"}},
      .body = std::string(R"({"SecretId":")") + kSecretArn + "\"}"};
  const testsupport::AwsCredentials role{"ASIAQ7EXAMPLE4ROLE",
                                         "Zq7-canary-AccessKey/7h2+Kx9wPq3Lm5Nb8Vc1Xz4", token};
  EXPECT_EQ(testsupport::Sigv4Problem(secrets, role, "us-east-1", "secretsmanager"), std::nullopt);

  // What the service refuses.
  auto tampered = secrets;
  tampered.body = R"({"SecretId":"another"})";
  EXPECT_NE(testsupport::Sigv4Problem(tampered, role, "us-east-1", "secretsmanager"), std::nullopt);
  auto otherKey = role;
  otherKey.secretAccessKey += "x";
  EXPECT_NE(testsupport::Sigv4Problem(secrets, otherKey, "us-east-1", "secretsmanager"),
            std::nullopt);
  auto unsignedTarget = secrets;
  unsignedTarget.headers.push_back({"X-Amz-Extra", "1"});
  EXPECT_NE(testsupport::Sigv4Problem(unsignedTarget, role, "us-east-1", "secretsmanager"),
            std::nullopt);
  auto noToken = role;
  noToken.sessionToken.clear();
  EXPECT_NE(testsupport::Sigv4Problem(secrets, noToken, "us-east-1", "secretsmanager"),
            std::nullopt);
}

}  // namespace
}  // namespace systemtest
