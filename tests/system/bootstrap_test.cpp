// The built function as a process: intake, card assembly and delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/gzip.h"
#include "tests/support/hmac.h"
#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::Operation;
using testsupport::QueuedInvocation;
using namespace std::chrono_literals;

const std::string kWorkedExample = Finding(
    R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8,"description":"Port probe seen",)"
    R"("service":{"action":{"actionType":"PORT_PROBE"}},"resource":{"resourceType":"Instance",)"
    R"("instanceDetails":{"instanceId":"i-0abc","launchTime":1713842380999}})");

const std::string kWorkedExampleCard =
    R"({"msg_type":"interactive","card":{"config":{"wide_screen_mode":true},"header":{"title":)"
    R"({"tag":"markdown","content":"Recon:EC2/PortProbeUnprotectedPort"},"template":"red"},)"
    R"("elements":[{"tag":"div","text":{"tag":"lark_md","content":"[+] ** Type**:   GuardDuty )"
    R"(Finding\n[+] ** Severity**:    High 8\n[+] ** Alert Time**:    2024-04-23T03:19:40Z\n)"
    R"([+] ** Account**:    123456789012\n[+] ** Region**:    us-east-1\n[+] ** Resource Type**: )"
    R"(   Instance\n[+] ** Instance ID**:    i-0abc\n[+] ** Launch Time**:    2024-04-23 )"
    R"(03:19:40 UTC\n[+] ** Action Type**:    PORT_PROBE\n[+] ** Description**:    Port probe )"
    R"(seen\n"}}]}})";

std::string WithSeverity(const std::string& severity) {
  return SnsPayload(
      Finding(R"("type":"T","resource":{"resourceType":"S3Bucket"},"severity":)" + severity));
}

QueuedInvocation Queued(std::string requestId, std::string payload) {
  return testsupport::QueuedPayload(std::move(requestId), std::move(payload));
}

class Bootstrap : public BootstrapTest {};

TEST_F(Bootstrap, DeliversTheCardAsTheWebhookExpectsIt) {
  auto result = RunOne(SnsPayload(kWorkedExample), "7");
  EXPECT_EQ(result.out, "serverity:  8\nResourceType:  Instance\n");
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("The message has been successfully sent to the Feishu robot"));

  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, std::string("/open-apis/bot/v2/hook/") + kKey);
  EXPECT_EQ(request.body, kWorkedExampleCard);
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("Accept-Encoding", "Content-Length", "Content-Type", "Host",
                                 "User-Agent"));
  EXPECT_EQ(testsupport::FindHeader(request.headers, "Host"), "open.feishu.cn");
  EXPECT_EQ(testsupport::FindHeader(request.headers, "Content-Type"), "application/json");
  EXPECT_EQ(testsupport::FindHeader(request.headers, "Content-Length"),
            std::to_string(kWorkedExampleCard.size()));
  EXPECT_EQ(testsupport::FindHeader(request.headers, "Accept-Encoding"), "gzip");

  auto proxied = proxy_->Requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].requestLine, "CONNECT open.feishu.cn:443 HTTP/1.1");

  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, Operation::Response);
  EXPECT_EQ(posts[0].body, "null");
}

TEST_F(Bootstrap, ServesSeveralInvocationsOnOneConnection) {
  std::vector<QueuedInvocation> invocations(3);
  for (size_t i = 0; i < invocations.size(); ++i) {
    invocations[i].requestId = "request-" + std::to_string(i);
    invocations[i].payload = SnsPayload(kWorkedExample);
  }
  auto result = Run(invocations, Environment("0"));
  EXPECT_EQ(result.exitCode, 1);  // the Runtime API ended the run
  EXPECT_EQ(webhook_->Requests().size(), 3u);
  EXPECT_EQ(webhook_->Handshakes().size(), 1u);  // the TLS connection is kept
  EXPECT_EQ(api_->Connections(), 1);
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  for (size_t i = 0; i < posts.size(); ++i)
    EXPECT_EQ(posts[i].requestId, "request-" + std::to_string(i));
}

TEST_F(Bootstrap, OnlyTheFirstRecordIsRead) {
  std::string payload = SnsPayload(kWorkedExample);
  payload.insert(payload.size() - 2, R"(,{"Sns":{"Message":"not json"}})");
  auto result = RunOne(payload, "Inf");
  EXPECT_EQ(result.out, "serverity:  8\nResourceType:  Instance\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(api_->Posts().at(0).body, "null");
}

TEST_F(Bootstrap, EmptyRecordListIsAFault) {
  for (const char* payload : {R"({"Records":[]})", "{}", "null", R"({"Records":null})"}) {
    SetUp();
    auto result = RunOne(payload, "0");
    EXPECT_EQ(result.exitCode, 1) << payload;
    EXPECT_EQ(result.out, "") << payload;
    auto messages = LogMessages(result.err);
    ASSERT_EQ(messages.size(), 2u) << result.err;
    EXPECT_THAT(messages[0], HasSubstr(R"("errorType":"IndexOutOfRange","stackTrace":[)"));
    EXPECT_THAT(messages[0], HasSubstr(R"({"path":"main.cpp","line":)"));
    EXPECT_THAT(messages[0], HasSubstr(R"("label":"lambdaHandler"})"));
    EXPECT_EQ(messages[1],
              "calling the handler function resulted in a panic, the process should exit");
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].operation, Operation::Error);
    EXPECT_EQ(posts[0].body, messages[0]);
    EXPECT_TRUE(webhook_->Requests().empty());
  }
}

TEST_F(Bootstrap, UndecodableMessageFailsTheInvocationAndServingGoesOn) {
  std::vector<QueuedInvocation> invocations(4);
  invocations[0].payload = SnsPayload("not json");
  invocations[1].payload = R"({"Records":[{"Sns":{}}]})";  // no message: empty text
  invocations[2].payload = SnsPayload(R"({"version":0})");
  invocations[3].payload = SnsPayload("{}");
  auto result = Run(invocations, Environment("Inf"));
  EXPECT_EQ(result.out, "serverity:  0\nMissing or invalid resourceType\n");
  auto messages = LogMessages(result.err);
  ASSERT_EQ(messages.size(), 6u) << result.err;
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(messages[2 * i], testing::StartsWith("Failed to load message: "));
    std::string reason = messages[2 * i].substr(std::string("Failed to load message: ").size());
    EXPECT_THAT(messages[2 * i + 1], testing::StartsWith(R"({"errorMessage":")"));
    EXPECT_THAT(messages[2 * i + 1], Not(HasSubstr("stackTrace")));
    EXPECT_EQ(posts[i].operation, Operation::Error);
    EXPECT_EQ(posts[i].body, messages[2 * i + 1]);
  }
  EXPECT_THAT(messages[1], HasSubstr(R"("errorType":"SyntaxError")"));
  EXPECT_THAT(messages[5], HasSubstr(R"("errorType":"TypeError")"));
  EXPECT_EQ(posts[3].operation, Operation::Response);
}

TEST_F(Bootstrap, PayloadThatIsNotAnSnsEventNeverReachesTheHandler) {
  std::vector<QueuedInvocation> invocations(3);
  invocations[0].payload = R"({"Records":"x"})";
  invocations[1].payload =
      R"({"Records":[{"Sns":{"Timestamp":"yesterday at noon","Message":"{}"}}]})";
  invocations[2].payload = "{";
  auto result = Run(invocations, Environment("0"));
  EXPECT_EQ(result.out, "");
  auto messages = LogMessages(result.err);
  ASSERT_EQ(messages.size(), 3u) << result.err;
  for (const auto& message : messages) {
    EXPECT_THAT(message, testing::StartsWith(R"({"errorMessage":")"));
  }
  EXPECT_EQ(api_->Posts().size(), 3u);
}

TEST_F(Bootstrap, CardAssemblyLinesForEachResourceShape) {
  struct Case {
    std::string resource;
    std::string printed;
  };
  const Case cases[] = {
      {R"({"resourceType":"Instance","instanceDetails":{"instanceId":"i-1"}})",
       "ResourceType:  Instance\n"},
      {R"({"instanceDetails":{}})", "Missing or invalid resourceType\n"},
      {R"({"resourceType":"Instance"})",
       "ResourceType:  Instance\nFailed to process EC2 alert:  missing or invalid "
       "instanceDetails\n"},
      {R"({"resourceType":""})", "ResourceType:  \n"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto result = RunOne(SnsPayload(Finding(R"("severity":7.5,"resource":)" + c.resource)), "7");
    EXPECT_EQ(result.out, "serverity:  7.5\n" + c.printed) << c.resource;
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.resource;  // sent, whatever the body held
    EXPECT_THAT(requests[0].body, HasSubstr(R"("template":"red")"));
  }
}

TEST_F(Bootstrap, ThresholdDecidesWhatIsSent) {
  struct Case {
    std::string alertLevel;
    bool sends7;
    bool sends6_9;
  };
  const Case cases[] = {
      {"7", true, false},          {"6.9", true, true},      {"NaN", true, true},
      {"nan", true, true},         {"-Inf", true, true},     {"Inf", false, false},
      {"+Infinity", false, false}, {"0x1.cp2", true, false}, {"7_0e-1", true, false},
      {"1e-400", true, true},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<QueuedInvocation> invocations(2);
    invocations[0].payload = WithSeverity("7");
    invocations[1].payload = WithSeverity("6.9");
    auto result = Run(invocations, Environment(c.alertLevel));
    std::vector<std::string> expected;
    const char* sent = "The message has been successfully sent to the Feishu robot";
    if (c.sends7) expected.push_back(sent);
    if (c.sends6_9) expected.push_back(sent);
    EXPECT_EQ(LogMessages(result.err), expected) << c.alertLevel;
    EXPECT_EQ(webhook_->Requests().size(), expected.size()) << c.alertLevel;
    EXPECT_EQ(result.out,
              "serverity:  7\nResourceType:  S3Bucket\nserverity:  6.9\nResourceType:  S3Bucket\n");
    for (const auto& post : api_->Posts()) EXPECT_EQ(post.body, "null") << c.alertLevel;
  }
}

TEST_F(Bootstrap, RefusedThresholdFailsEveryInvocationSilently) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid syntax"},          {" 7", "invalid syntax"},  {"7 ", "invalid syntax"},
      {"_10", "invalid syntax"},       {"0x7", "invalid syntax"}, {"+nan", "invalid syntax"},
      {"1e400", "value out of range"},
  };
  for (const auto& [alertLevel, ending] : cases) {
    SetUp();
    auto result = RunOne(WithSeverity("10"), alertLevel);
    EXPECT_EQ(result.out, "serverity:  10\nResourceType:  S3Bucket\n") << alertLevel;
    auto messages = LogMessages(result.err);
    ASSERT_EQ(messages.size(), 1u) << result.err;  // only the runtime client's error record
    EXPECT_THAT(messages[0], HasSubstr("\"" + alertLevel + "\\\": " + ending));
    EXPECT_TRUE(webhook_->Requests().empty());
    EXPECT_EQ(api_->Posts().at(0).operation, Operation::Error);
  }
}

TEST_F(Bootstrap, UnsetThresholdIsRefused) {
  testsupport::QueuedInvocation invocation;
  invocation.payload = WithSeverity("10");
  std::vector<std::string> env = Environment("");
  std::erase(env, "ALERT_LEVEL=");
  auto result = Run({invocation}, env);
  EXPECT_THAT(api_->Posts().at(0).body, HasSubstr("invalid syntax"));
  EXPECT_TRUE(webhook_->Requests().empty());
}

// Only a final answer that showed the card (a 200, or another 2xx that
// Feishu does not send) succeeds; every other one fails the invocation
// with a CardRefused whose message is the log line, so that Lambda tries
// it again and then keeps the finding.
TEST_F(Bootstrap, OutcomeLinesFollowTheFinalStatus) {
  using testsupport::Header;
  using testsupport::ScriptedResponse;
  const std::string hook = std::string("/open-apis/bot/v2/hook/") + kKey;
  const std::string status =
      "An error occurred while sending a message to the Feishu robot, "
      "status code: ";
  const std::string notPosted =
      "An error occurred while sending a message to the Feishu robot, the card was not posted: ";
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> script;
    std::string line;
    std::vector<std::string> methods;
    bool refused = false;
  };
  std::vector<ScriptedResponse> tenRedirects(10, {302, {{"Location", "/again"}}});
  std::vector<ScriptedResponse> nineRedirects(9, {307, {{"Location", "/again"}}});
  nineRedirects.push_back({200});
  const Case cases[] = {
      {"ok",
       {{200, {}, "{\"code\":0,\"msg\":\"success\"}"}},
       "The message has been successfully sent to the Feishu robot",
       {"POST"}},
      {"created", {{201}}, status + "201", {"POST"}},
      {"no_content", {{204}}, status + "204", {"POST"}},
      {"not_found", {{404}}, status + "404", {"POST"}, true},
      {"bad_request", {{400}}, status + "400", {"POST"}, true},
      {"server_error", {{500}}, status + "500", {"POST"}, true},
      // The GET that a 301, 302 or 303 makes of the post carries no card.
      {"found",
       {{302, {{"Location", "/moved"}}}, {204}},
       notPosted + "status 302 redirected it to a GET, answered with status code 204",
       {"POST", "GET"},
       true},
      {"see_other",
       {{303, {{"Location", "/moved"}}}, {200, {}, R"({"code":0})"}},
       notPosted + "status 303 redirected it to a GET, answered with status code 200",
       {"POST", "GET"},
       true},
      {"found_not_followed", {{302}}, status + "302", {"POST"}, true},
      {"moved_then_not_found",
       {{301, {{"Location", "/moved"}}}, {404}},
       notPosted + "status 301 redirected it to a GET, answered with status code 404",
       {"POST", "GET"},
       true},
      {"temporary_then_found",
       {{307, {{"Location", "/moved"}}}, {302, {{"Location", "/again"}}}, {429}},
       notPosted + "status 302 redirected it to a GET, answered with status code 429",
       {"POST", "POST", "GET"},
       true},
      {"temporary",
       {{307, {{"Location", "/moved"}}}, {200}},
       "The message has been successfully sent to the Feishu robot",
       {"POST", "POST"}},
      {"nine_redirects", nineRedirects,
       "The message has been successfully sent to the Feishu robot",
       std::vector<std::string>(10, "POST")},
  };
  for (const Case& c : cases) {
    SetUp();
    webhook_->SetScript(c.script);
    auto result = RunOne(WithSeverity("8"), "1");
    auto requests = webhook_->Requests();
    std::vector<std::string> methods;
    for (const auto& request : requests) methods.push_back(request.method);
    EXPECT_EQ(methods, c.methods) << c.name;
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body, c.methods[i] == "POST" ? requests[0].body : "") << c.name;
      EXPECT_FALSE(testsupport::FindHeader(requests[i].headers, "Referer")) << c.name;
      for (const auto& header : requests[i].headers) {
        EXPECT_THAT(header.value, Not(HasSubstr(kKey))) << c.name;
      }
    }
    const auto post = api_->Posts().at(0);
    if (!c.refused) {
      EXPECT_THAT(LogMessages(result.err), ElementsAre(c.line)) << c.name;
      EXPECT_EQ(post.body, "null") << c.name;
      continue;
    }
    EXPECT_EQ(post.operation, Operation::Error) << c.name;
    EXPECT_EQ(post.body, R"({"errorMessage":")" + c.line + R"(","errorType":"CardRefused"})")
        << c.name;
    EXPECT_THAT(LogMessages(result.err), ElementsAre(c.line, post.body)) << c.name;
    EXPECT_THAT(post.body, Not(HasSubstr(kKey))) << c.name;
  }
}

// The webhook's answer body after a final 200 tells whether the card was
// shown; a rate limit, as a 429 or as its code, fails the invocation. With
// 0.7 s left the card is posted all the same, once.
TEST_F(Bootstrap, AnswerBodiesDecideTheOutcome) {
  using testsupport::ScriptedResponse;
  const std::string sent = "The message has been successfully sent to the Feishu robot";
  const std::string refused = "An error occurred while sending a message to the Feishu robot, ";
  const std::string keyWords = R"({"code":19024,"msg":"Key Words Not Found","data":{}})";
  // keyWords, gzip-compressed: the answer is read as it was meant.
  const std::string gzipKeyWords =
      testsupport::Gzip(R"({"code":19024,"msg":"Key Words Not Found","data":{}})");
  // Over 1 MiB: read no further, so its code is never seen; its status decides.
  const std::string huge = R"({"code":19024,"msg":"Key Words Not Found","data":")" +
                           std::string(std::size_t{1} << 20, 'x') + "\"}";
  const std::string notReadWhole =
      "The Feishu robot's answer is longer than 1048576 bytes and was not read whole: its status ";
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> script;
    std::string line;
    std::string errorType;  // empty: the invocation succeeds
    std::string refusal{};  // how a rate limit refused it
    std::string then{};     // the outcome's line after `line`, if any
  };
  const Case cases[] = {
      {"success", {{200, {}, R"({"code":0,"msg":"success","data":{}})"}}, sent, ""},
      {"older_success", {{200, {}, R"({"StatusCode":0,"StatusMessage":"success"})"}}, sent, ""},
      {"empty", {{200, {}, ""}}, sent, ""},
      {"not_json", {{200, {}, "ok"}}, sent, ""},
      {"text_code", {{200, {}, R"({"code":"19024"})"}}, sent, ""},
      {"over_1_MiB", {{200, {}, huge}}, notReadWhole + "200 decides the outcome", "", "", sent},
      {"over_1_MiB_gzip",
       {{201, {{"Content-Encoding", "gzip"}}, testsupport::Gzip(huge)}},
       notReadWhole + "201 decides the outcome",
       "",
       "",
       refused + "status code: 201"},
      {"over_1_MiB_refused", {{404, {}, huge}}, refused + "status code: 404", "CardRefused"},
      {"key_words",
       {{200, {}, keyWords}},
       refused + "code: 19024, msg: Key Words Not Found",
       "CardRefused"},
      {"gzip_key_words",
       {{200, {{"Content-Encoding", "gzip"}}, gzipKeyWords}},
       refused + "code: 19024, msg: Key Words Not Found",
       "CardRefused"},
      {"older_form",
       {{200, {}, R"({"StatusCode":19021,"StatusMessage":"sign match fail"})"}},
       refused + "code: 19021, msg: sign match fail",
       "CardRefused"},
      {"control_characters",
       {{200, {}, R"({"code":19022,"msg":"ip\nnot\u0007allowed"})"}},
       refused + "code: 19022, msg: ip not allowed",
       "CardRefused"},
      {"bad_request",
       {{200, {}, R"({"code":9499,"msg":"Bad Request"})"}},
       refused + "code: 9499, msg: Bad Request",
       "CardRefused"},
      {"unlisted_code",
       {{200, {}, R"({"code":12345,"msg":"a code this function does not know"})"}},
       refused + "code: 12345, msg: a code this function does not know",
       "CardRefused"},
      {"after_307",
       {{307, {{"Location", "/moved"}}}, {200, {}, keyWords}},
       refused + "code: 19024, msg: Key Words Not Found",
       "CardRefused"},
      {"rate_limited_code",
       {{200, {}, R"({"code":11232,"msg":"frequency limited psm[lark.oapi.robot]"})"}},
       refused + "code: 11232, msg: frequency limited psm[lark.oapi.robot]",
       "RateLimited",
       "code 11232"},
      {"status_429",
       {{429, {}, "{}"}},
       refused + "status code: 429",
       "RateLimited",
       "status code 429"},
      {"429_after_308",
       {{308, {{"Location", "https://open.feishu.cn/again"}}}, {429}},
       refused + "status code: 429",
       "RateLimited",
       "status code 429"},
      // Only a 200's body is read.
      {"403_with_a_code", {{403, {}, keyWords}}, refused + "status code: 403", "CardRefused"},
  };
  for (const Case& c : cases) {
    SetUp();
    webhook_->SetScript(c.script);
    // A deadline too close to post again: the rate limit fails the invocation.
    QueuedInvocation invocation = Queued("answer", WithSeverity("8"));
    invocation.timeout = 700ms;
    auto result = Run({invocation}, Environment("1"));
    auto messages = LogMessages(result.err);
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_EQ(messages[0], c.line) << c.name;
    EXPECT_EQ(webhook_->Requests().size(), c.script.size()) << c.name;  // one POST, no retry
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    if (c.errorType.empty()) {
      std::vector<std::string> lines = {c.line};
      if (!c.then.empty()) lines.push_back(c.then);
      EXPECT_EQ(messages, lines) << c.name;
      EXPECT_EQ(posts[0].operation, Operation::Response) << c.name;
      continue;
    }
    if (c.errorType == "CardRefused") {
      EXPECT_THAT(messages, ElementsAre(c.line, posts[0].body)) << c.name;
      EXPECT_EQ(posts[0].body, R"({"errorMessage":")" + c.line + R"(","errorType":"CardRefused"})")
          << c.name;
      continue;
    }
    ASSERT_EQ(messages.size(), 3u) << c.name << result.err;
    EXPECT_EQ(messages[1], "The card cannot wait 1.0 s (refused for rate: " + c.refusal +
                               ") for the Feishu robot's rate limit within the invocation's "
                               "deadline; it is left to Lambda's retries")
        << c.name;
    EXPECT_EQ(posts[0].operation, Operation::Error) << c.name;
    EXPECT_EQ(posts[0].body, messages[2]) << c.name;
    auto record = nlohmann::json::parse(posts[0].body, nullptr, false);
    EXPECT_EQ(record.value("errorType", ""), c.errorType) << c.name;
    EXPECT_THAT(record.value("errorMessage", ""), HasSubstr("the Feishu robot is rate-limited"))
        << c.name;
  }
}

// A refusal for rate is waited out and the same card posted again, on the
// same connection, by the same invocation.
TEST_F(Bootstrap, RateLimitedCardIsPostedAgainAfterAWait) {
  webhook_->SetScript({{429, {}, R"({"code":99991400,"msg":"too many requests"})"}});
  auto result = Run({Queued("throttled", WithSeverity("8"))}, Environment("1"));
  EXPECT_THAT(
      LogMessages(result.err),
      ElementsAre("An error occurred while sending a message to the Feishu robot, status code: 429",
                  "The message has been successfully sent to the Feishu robot",
                  "The card waited 1.0 s for the Feishu robot's rate limit (refused for rate: "
                  "status code 429)"));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, Operation::Response);
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_GE(requests[1].at - requests[0].at, 1s);
  EXPECT_EQ(webhook_->Handshakes().size(), 1u);  // the connection outlived the 429
}

// With a secret the card carries `timestamp` and `sign` before its own
// members, also when a 307 posts it again; without one it is as ever.
TEST_F(Bootstrap, SignsTheCardWithTheSecret) {
  const std::string secret = "SEC-9f8e7d6c5b4a";
  webhook_->SetScript({{307, {{"Location", "/again"}}}, {200}});
  const std::time_t before = std::time(nullptr);
  auto result = Run({Queued("signed", SnsPayload(kWorkedExample))},
                    Environment("7", {"WEBHOOK_SECRET=" + secret}));
  const std::time_t after = std::time(nullptr);
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("The message has been successfully sent to the Feishu robot"));
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  const std::string& body = requests[0].body;
  auto signedCard = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(signedCard.is_object()) << body;
  ASSERT_TRUE(signedCard["timestamp"].is_string()) << body;
  const std::string timestamp = signedCard["timestamp"];
  const long long seconds = std::stoll(timestamp);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(std::to_string(seconds), timestamp);
  const std::string sign = testsupport::HmacSha256Base64(timestamp + "\n" + secret, "");
  const std::string prefix = R"({"timestamp":")" + timestamp + R"(","sign":")" + sign + R"(",)";
  EXPECT_EQ(body, prefix + kWorkedExampleCard.substr(1));
  EXPECT_EQ(testsupport::FindHeader(requests[0].headers, "Content-Length"),
            std::to_string(body.size()));

  SetUp();
  Run({Queued("unsigned", SnsPayload(kWorkedExample))}, Environment("7", {"WEBHOOK_SECRET="}));
  ASSERT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_EQ(webhook_->Requests()[0].body, kWorkedExampleCard);
}

// Lark, Feishu's international service: the same path on its own host,
// verified for that name, tunnelled to it, and redirects resolved there.
TEST_F(Bootstrap, PostsToLarkWhenAsked) {
  webhook_ = std::make_unique<testsupport::TlsWebhook>(ca_->IssueServer("open.larksuite.com"));
  proxy_ = std::make_unique<testsupport::ConnectProxy>(webhook_->Port());
  webhook_->SetScript({{307, {{"Location", "/moved"}}}, {200, {}, R"({"code":0})"}});
  auto result = Run({Queued("lark", WithSeverity("8"))},
                    Environment("1", {"WEBHOOK_HOST=open.larksuite.com"}));
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("The message has been successfully sent to the Feishu robot"));
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, std::string("/open-apis/bot/v2/hook/") + kKey);
  EXPECT_EQ(requests[1].target, "/moved");
  for (const auto& request : requests) {
    EXPECT_EQ(testsupport::FindHeader(request.headers, "Host"), "open.larksuite.com");
  }
  for (const auto& handshake : webhook_->Handshakes()) {
    EXPECT_EQ(handshake.serverName, "open.larksuite.com");
  }
  auto proxied = proxy_->Requests();
  ASSERT_FALSE(proxied.empty());
  for (const auto& connect : proxied) {
    EXPECT_EQ(connect.requestLine, "CONNECT open.larksuite.com:443 HTTP/1.1");
  }
  EXPECT_EQ(api_->Posts().at(0).operation, Operation::Response);
}

TEST_F(Bootstrap, LarkRefusesAFeishuCertificate) {
  auto result = Run({Queued("lark", WithSeverity("8"))},
                    Environment("1", {"WEBHOOK_HOST=open.larksuite.com"}));
  auto messages = LogMessages(result.err);
  ASSERT_EQ(messages.size(), 2u) << result.err;
  EXPECT_THAT(messages[0], testing::StartsWith("An error occurred while sending the request to "
                                               "the Feishu robot: Post \"https://"
                                               "open.larksuite.com/open-apis/bot/v2/hook/***\": "));
  EXPECT_TRUE(webhook_->Requests().empty());
  EXPECT_EQ(api_->Posts().at(0).operation, Operation::Error);
}

TEST_F(Bootstrap, FeishuIsTheDefaultHost) {
  for (const char* host : {"WEBHOOK_HOST=", "WEBHOOK_HOST=open.feishu.cn"}) {
    SetUp();
    auto result = Run({Queued("feishu", WithSeverity("8"))}, Environment("1", {host}));
    EXPECT_THAT(LogMessages(result.err),
                ElementsAre("The message has been successfully sent to the Feishu robot"))
        << host;
    ASSERT_EQ(proxy_->Requests().size(), 1u) << host;
    EXPECT_EQ(proxy_->Requests()[0].requestLine, "CONNECT open.feishu.cn:443 HTTP/1.1");
  }
}

// Any other host fails every invocation that gets past the threshold's
// parse, dropped findings too, as a refused threshold does: no log line of
// the handler's own, nothing sent.
TEST_F(Bootstrap, OtherWebhookHostFailsEveryInvocation) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", R"("example.com")"},
      {"OPEN.FEISHU.CN", R"("OPEN.FEISHU.CN")"},
      {"open.feishu.cn ", R"("open.feishu.cn ")"},
      {"open.feishu.cn:8443", R"("open.feishu.cn:8443")"},
      // Shown escaped, so the error stays one line.
      {"open.feishu.cn\n2024/05/06 13:04:05 forged",
       R"("open.feishu.cn\n2024/05/06 13:04:05 forged")"},
      {"a\"b\\c\x01", R"("a\"b\\c\x01")"},
  };
  for (const auto& [host, quoted] : cases) {
    SetUp();
    auto result = Run({Queued("sent", WithSeverity("8")), Queued("dropped", WithSeverity("2"))},
                      Environment("5", {"WEBHOOK_HOST=" + host}));
    EXPECT_EQ(result.out,
              "serverity:  8\nResourceType:  S3Bucket\nserverity:  2\nResourceType:  S3Bucket\n")
        << host;
    auto messages = LogMessages(result.err);
    ASSERT_EQ(messages.size(), 2u) << result.err;  // only the runtime client's error records
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 2u);
    for (size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].operation, Operation::Error) << host;
      EXPECT_EQ(posts[i].body, messages[i]) << host;
      auto record = nlohmann::json::parse(posts[i].body, nullptr, false);
      EXPECT_EQ(record.value("errorMessage", ""),
                "WEBHOOK_HOST: " + quoted + " is not open.feishu.cn or open.larksuite.com")
          << host;
    }
    EXPECT_TRUE(webhook_->Requests().empty()) << host;
    EXPECT_TRUE(proxy_->Requests().empty()) << host;
  }
  // A threshold that does not parse is reported first.
  SetUp();
  auto result =
      Run({Queued("both", WithSeverity("8"))}, Environment("high", {"WEBHOOK_HOST=example.com"}));
  EXPECT_THAT(api_->Posts().at(0).body, HasSubstr("ALERT_LEVEL: parsing"));
}

TEST_F(Bootstrap, NoFinalResponseFailsTheInvocationWithoutShowingTheKey) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;
  };
  const Case cases[] = {
      {"ten_redirects",
       [&] {
         webhook_->SetScript(
             std::vector<testsupport::ScriptedResponse>(10, {302, {{"Location", "/again"}}}));
       },
       "stopped after 10 redirects"},
      {"refused", [&] { proxy_ = std::make_unique<testsupport::ConnectProxy>(1); }, ""},
      {"wrong_host_certificate",
       [&] {
         webhook_ = std::make_unique<testsupport::TlsWebhook>(ca_->IssueServer("example.org"));
         proxy_ = std::make_unique<testsupport::ConnectProxy>(webhook_->Port());
       },
       ""},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    auto result = RunOne(WithSeverity("8"), "1");
    auto messages = LogMessages(result.err);
    ASSERT_EQ(messages.size(), 2u) << c.name << result.err;
    EXPECT_THAT(
        messages[0],
        testing::StartsWith("An error occurred while sending the request to the Feishu robot: "))
        << c.name;
    EXPECT_THAT(messages[0], HasSubstr("open.feishu.cn/open-apis/bot/v2/hook/")) << c.name;
    EXPECT_THAT(messages[0], HasSubstr(c.cause)) << c.name;
    EXPECT_THAT(result.err, Not(HasSubstr(kKey))) << c.name;
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].operation, Operation::Error);
    EXPECT_THAT(posts[0].body, Not(HasSubstr(kKey))) << c.name;
    EXPECT_EQ(posts[0].body, messages[1]);
  }
}

TEST_F(Bootstrap, KeyThatBreaksTheAddressIsNotShown) {
  for (std::string key : {"bad key", "line\nbreak", "frag#ment", "q?x=1"}) {
    SetUp();
    auto env = Environment("1", {"WEBHOOK_KEY=" + key});
    std::erase(env, std::string("WEBHOOK_KEY=") + kKey);
    testsupport::QueuedInvocation invocation;
    invocation.payload = WithSeverity("8");
    auto result = Run({invocation}, env);
    EXPECT_THAT(result.err, Not(HasSubstr(key))) << key;
    EXPECT_THAT(result.out, Not(HasSubstr(key))) << key;
    for (const auto& post : api_->Posts()) EXPECT_THAT(post.body, Not(HasSubstr(key))) << key;
  }
}

// The shared objects mapped into a running process, by file name.
std::vector<std::string> MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// A cold start pays only for what the first request needs: TLS and libcurl
// are loaded when the first card is delivered, not before, and a secret to
// sign with changes nothing about that.
TEST_F(Bootstrap, LoadsTheHttpsClientOnlyForTheFirstDelivery) {
  auto process = testsupport::Process::Start(
      BOOTSTRAP_PATH, {},
      Environment("7", {"WEBHOOK_SECRET=s3cret", "WEBHOOK_HOST=open.feishu.cn"}));
  ASSERT_TRUE(api_->WaitForRequests(1, std::chrono::seconds(10)));
  for (const std::string& name : MappedLibraries(process.pid())) {
    for (const char* deferred : {"https_module", "curl", "ssl", "crypto", "nghttp2"}) {
      EXPECT_EQ(name.find(deferred), std::string::npos) << name;
    }
  }
  QueuedInvocation dropped;
  dropped.payload = WithSeverity("2");
  api_->Queue(dropped);
  ASSERT_TRUE(api_->WaitForRequests(3, std::chrono::seconds(10)));
  EXPECT_THAT(MappedLibraries(process.pid()), Not(testing::Contains("https_module.so")));
  QueuedInvocation delivered;
  delivered.payload = WithSeverity("8");
  api_->Queue(delivered);
  ASSERT_TRUE(api_->WaitForRequests(5, std::chrono::seconds(10)));
  EXPECT_THAT(MappedLibraries(process.pid()), testing::Contains("https_module.so"));
  api_->EndAfterQueue();
  EXPECT_EQ(process.Wait(std::chrono::seconds(10)).exitCode, 1);
  EXPECT_EQ(webhook_->Requests().size(), 1u);
}

// Times in the operator's zone, or in UTC saying so where the zone's data is
// missing (TZDIR as an empty folder stands for a system without tzdata).
TEST_F(Bootstrap, ShowsTimesInTheZoneOfTzOrInUtcWhereItsDataIsMissing) {
  const std::string noZones = testing::TempDir() + "bootstrap-no-zoneinfo";
  std::filesystem::create_directories(noZones);
  const std::string missingNote =
      "The time zone data of TZ Asia/Shanghai was not found; times are shown in UTC";
  struct ZoneCase {
    const char* tz;
    std::string tzdir;
    const char* launchTime;
    bool noted;
  };
  const ZoneCase cases[] = {
      {"Asia/Shanghai", "/usr/share/zoneinfo", "2024-04-23 11:19:40 CST", false},
      {"Asia/Shanghai", noZones, "2024-04-23 03:19:40 UTC", true},
      {"CST-8", noZones, "2024-04-23 11:19:40 CST", false},
      {":UTC", noZones, "2024-04-23 03:19:40 UTC", false},
  };
  for (const ZoneCase& c : cases) {
    if (!std::filesystem::exists(c.tzdir + "/Asia/Shanghai") && !c.noted && c.tzdir != noZones) {
      continue;  // no tzdata installed
    }
    SetUp();
    std::vector<std::string> env = Environment("7", {"TZDIR=" + c.tzdir});
    std::replace(env.begin(), env.end(), std::string("TZ=UTC"), std::string("TZ=") + c.tz);
    QueuedInvocation invocation;
    invocation.payload = SnsPayload(kWorkedExample);
    auto result = Run({invocation}, env);
    auto messages = LogMessages(result.err);
    ASSERT_FALSE(messages.empty()) << c.tz;
    EXPECT_EQ(messages.front() == missingNote, c.noted) << c.tz << ": " << result.err;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), missingNote), c.noted ? 1 : 0);
    ASSERT_EQ(webhook_->Requests().size(), 1u) << c.tz;
    EXPECT_THAT(webhook_->Requests()[0].body,
                HasSubstr(std::string("Launch Time**:    ") + c.launchTime))
        << c.tz << " " << c.tzdir;
  }
}

TEST_F(Bootstrap, NeitherModeVariableSet) {
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, {"TZ=UTC"});
  auto result = process.Wait(std::chrono::seconds(10));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT "
                          "AWS_LAMBDA_RUNTIME_API] are not defined"));
}

// A webhook that answers too late for the deadline: the post is given up
// a tenth of the invocation's time before it, so that the invocation's
// failure still reaches the Runtime API in time; but never before the
// exchange had its connect limit (10 s), so that the card is posted at all.
TEST_F(Bootstrap, ANearDeadlineStillHasItsResultReported) {
  struct Case {
    std::chrono::seconds timeout;
    std::chrono::milliseconds least, most;  // when the failure is reported
  };
  const Case cases[] = {{15s, 13'000ms, 14'900ms}, {6s, 9'900ms, 11'500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    SetUp();
    webhook_->SetScript({{.delay = std::chrono::seconds(30)}});
    QueuedInvocation invocation = Queued("late", WithSeverity("8"));
    invocation.timeout = c.timeout;
    auto result = Run({invocation}, Environment("1"));
    auto requests = api_->Requests();
    ASSERT_GE(requests.size(), 2u) << result.err;
    ASSERT_EQ(requests[0].operation, Operation::Next);
    ASSERT_EQ(requests[1].operation, Operation::Error) << result.err;
    EXPECT_GE(requests[1].at - requests[0].at, c.least);
    EXPECT_LT(requests[1].at - requests[0].at, c.most);
    EXPECT_THAT(requests[1].body, HasSubstr(R"("errorType":"PostError")"));
    EXPECT_EQ(webhook_->Requests().size(), 1u);
    auto messages = LogMessages(result.err);
    ASSERT_FALSE(messages.empty());
    EXPECT_THAT(
        messages[0],
        testing::StartsWith("An error occurred while sending the request to the Feishu robot"));
  }
}

TEST_F(Bootstrap, SampleFindingsDecode) {
  for (const char* sample : {"samples/ec2-bitcoin-dns.json", "samples/s3-malicious-ip-caller.json",
                             "samples/ec2-port-probe.json"}) {
    SetUp();
    auto result = RunOne(SourceFile(sample), "4");
    EXPECT_THAT(result.out, testing::StartsWith("serverity:  ")) << sample;
    EXPECT_THAT(result.out, Not(HasSubstr("Failed"))) << sample;
    EXPECT_EQ(api_->Posts().at(0).body, "null") << sample;
  }
}

}  // namespace
}  // namespace systemtest
