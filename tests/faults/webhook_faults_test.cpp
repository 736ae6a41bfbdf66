// The built function against a webhook that misbehaves. A request that gets
// no final response fails its invocation with the delivery failure line and
// an error record, and the next invocation is served as usual; an answer
// that is only slow, or whose body breaks off, is still an answer.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_fixture.h"

namespace faulttest {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Operation;
using testsupport::ScriptedResponse;
using testsupport::WebhookFault;

constexpr char kSuccessLine[] = "The message has been successfully sent to the Feishu robot";
const std::string kFailurePrefix =
    "An error occurred while sending the request to the Feishu robot: ";

// The delivery failure line names the address (key masked) and the cause,
// and the invocation's error record carries the same text.
void ExpectDeliveryFailure(const std::string& line, const testsupport::RecordedRequest& post,
                           const std::string& cause) {
  EXPECT_THAT(line, StartsWith(kFailurePrefix));
  EXPECT_THAT(line, HasSubstr("https://open.feishu.cn/open-apis/bot/v2/hook/"));
  EXPECT_THAT(line, HasSubstr(cause));
  EXPECT_EQ(post.operation, Operation::Error);
  auto record = nlohmann::json::parse(post.body, nullptr, false);
  ASSERT_TRUE(record.is_object()) << post.body;
  EXPECT_EQ(record.value("errorMessage", ""), line.substr(kFailurePrefix.size()));
  EXPECT_EQ(record.value("errorType", ""), "PostError");
  EXPECT_FALSE(record.contains("stackTrace"));
}

struct WebhookCase {
  const char* name;
  ScriptedResponse answer;
  std::string cause;     // empty: a final response arrives
  std::string line;      // the outcome line when a final response arrives
  bool refused = false;  // that answer did not show the card: a CardRefused
};

void PrintTo(const WebhookCase& c, std::ostream* out) {
  *out << c.name;
}

class WebhookFaultTest : public FaultTest, public testing::WithParamInterface<WebhookCase> {};

TEST_P(WebhookFaultTest, FirstInvocationHasItsOutcomeAndTheNextIsDelivered) {
  const WebhookCase& c = GetParam();
  webhook_->SetScript({c.answer});
  auto result = Run({Invocation("a", DeliveredPayload()), Invocation("b", DeliveredPayload())},
                    Environment("1"));
  ExpectLoopEnded(result);
  auto log = systemtest::LogMessages(result.err);
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  if (c.refused) {
    EXPECT_EQ(log, (std::vector<std::string>{c.line, posts[0].body, kSuccessLine}));
    EXPECT_EQ(posts[0].operation, Operation::Error);
    EXPECT_EQ(posts[0].body, R"({"errorMessage":")" + c.line + R"(","errorType":"CardRefused"})");
  } else if (c.cause.empty()) {
    EXPECT_EQ(log, (std::vector<std::string>{c.line, kSuccessLine}));
    EXPECT_EQ(posts[0].operation, Operation::Response);
  } else {
    ASSERT_EQ(log.size(), 3u) << result.err;
    ExpectDeliveryFailure(log[0], posts[0], c.cause);
    EXPECT_EQ(log[1], posts[0].body);
    EXPECT_EQ(log[2], kSuccessLine);
  }
  EXPECT_EQ(posts[1].operation, Operation::Response);
  // Each invocation posted once: nothing was repeated after the fault.
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

ScriptedResponse Delayed(int status, std::chrono::milliseconds delay) {
  ScriptedResponse response;
  response.status = status;
  response.delay = delay;
  return response;
}

ScriptedResponse TruncatedAnswer(int status) {
  ScriptedResponse response = FaultyAnswer(WebhookFault::kTruncatedBody);
  response.status = status;
  response.body = R"({"code":0,"msg":"success"})";
  return response;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WebhookFaultTest,
    testing::Values(
        // Through the proxy's tunnel a reset reaches the client as a close.
        WebhookCase{"ConnectionReset", FaultyAnswer(WebhookFault::kResetConnection),
                    "Empty reply from server", ""},
        WebhookCase{"MalformedStatusLine", FaultyAnswer(WebhookFault::kMalformedStatusLine),
                    "Received HTTP/0.9 when not allowed", ""},
        WebhookCase{"SlowAnswer", Delayed(200, 400ms), "", kSuccessLine},
        WebhookCase{
            "SlowRefusal", Delayed(404, 400ms), "",
            "An error occurred while sending a message to the Feishu robot, status code: 404",
            true},
        // The body is never read, so only the status counts.
        WebhookCase{"TruncatedBodyOf200", TruncatedAnswer(200), "", kSuccessLine},
        WebhookCase{"TruncatedBodyOf500", TruncatedAnswer(500), "",
                    "An error occurred while sending a message to the Feishu robot, status code: "
                    "500",
                    true},
        WebhookCase{"RedirectWithoutLocation", ScriptedResponse{302}, "",
                    "An error occurred while sending a message to the Feishu robot, status code: "
                    "302",
                    true},
        WebhookCase{"RedirectToUnparsableLocation",
                    ScriptedResponse{302, {{"Location", "https://[open.feishu.cn/x"}}},
                    "URL using bad/illegal format", ""},
        // A redirect leads to HTTPS or nowhere.
        WebhookCase{"RedirectToFile", ScriptedResponse{307, {{"Location", "file:///etc/passwd"}}},
                    "redirect 307 to file:// refused: only https:// locations are followed", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection kept from the first invocation is reset after the second
// request has arrived: the card may have been shown, so it is not posted again.
TEST_F(FaultTest, ResetOnReusedConnectionIsNotPostedTwice) {
  webhook_->SetScript({ScriptedResponse{}, FaultyAnswer(WebhookFault::kResetConnection)});
  auto result = Run({Invocation("a", DeliveredPayload()), Invocation("b", DeliveredPayload()),
                     Invocation("c", DeliveredPayload())},
                    Environment("1"));
  ExpectLoopEnded(result);
  auto log = systemtest::LogMessages(result.err);
  auto posts = api_->Posts();
  ASSERT_EQ(log.size(), 4u) << result.err;
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(log[0], kSuccessLine);
  ExpectDeliveryFailure(log[1], posts[1], "");
  EXPECT_EQ(log[3], kSuccessLine);
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection);
}

// A warm process finds that the webhook has closed the connection it kept
// (the local webhook drops a connection idle for 10 s): the next card goes
// out once, on a fresh connection.
TEST_F(FaultTest, ConnectionClosedByTheWebhookWhileIdleIsReplaced) {
  api_->Queue(Invocation("a", DeliveredPayload()));
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, Environment("1"));
  ASSERT_TRUE(api_->WaitForPosts(1, 10s));
  std::this_thread::sleep_for(11s);
  api_->Queue(Invocation("b", DeliveredPayload()));
  EXPECT_TRUE(api_->WaitForPosts(2, 10s));
  api_->EndAfterQueue();
  auto result = process.Wait(20s);

  ExpectLoopEnded(result);
  auto log = systemtest::LogMessages(result.err);
  ASSERT_EQ(log.size(), 3u) << result.err;
  EXPECT_EQ(log[0], kSuccessLine);
  EXPECT_EQ(log[1], kSuccessLine);
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(api_->Posts().at(1).operation, Operation::Response);
}

// The webhook's host accepts the connection and then says nothing: the TLS
// handshake is given up within its 10 s limit, and the invocation fails.
TEST_F(FaultTest, SilentHostFailsWithinTheHandshakeLimit) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Listening without ever accepting: the kernel completes the TCP
  // handshake and then nothing more happens.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  proxy_ = std::make_unique<testsupport::ConnectProxy>(ntohs(address.sin_port));

  const auto started = std::chrono::steady_clock::now();
  auto result = RunOne(DeliveredPayload(), "1");
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(silent);

  ExpectLoopEnded(result);
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 15s);
  auto log = systemtest::LogMessages(result.err);
  auto posts = api_->Posts();
  ASSERT_EQ(log.size(), 2u) << result.err;
  ASSERT_EQ(posts.size(), 1u);
  ExpectDeliveryFailure(log[0], posts[0], "SSL connection timeout");
}

// A redirect out of TLS is not followed, whatever its status: the card,
// its signature and the key's address stay off plain HTTP, and the failure
// names the scheme but not the address. The location is the proxy's own
// port, which would record a plain request sent there.
TEST_F(FaultTest, RedirectToPlainHttpIsRefused) {
  for (const auto& [status, scheme] :
       {std::pair{307, "http"}, std::pair{308, "HTTP"}, std::pair{301, "http"}}) {
    SCOPED_TRACE(status);
    SetUp();
    const std::string location =
        std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy_->Port()) + "/plain-9c1e";
    webhook_->SetScript({RedirectTo(status, location)});
    auto result = RunOne(DeliveredPayload(), "1");
    ExpectLoopEnded(result);
    auto log = systemtest::LogMessages(result.err);
    auto posts = api_->Posts();
    ASSERT_EQ(log.size(), 2u) << result.err;
    ASSERT_EQ(posts.size(), 1u);
    ExpectDeliveryFailure(log[0], posts[0],
                          "redirect " + std::to_string(status) +
                              " to http:// refused: only https:// locations are followed");
    EXPECT_THAT(result.err, testing::Not(HasSubstr("plain-9c1e")));
    EXPECT_EQ(webhook_->Requests().size(), 1u);
    for (const auto& request : proxy_->Requests()) {
      EXPECT_THAT(request.requestLine, StartsWith("CONNECT open.feishu.cn:443 "));
    }
  }
}

struct RedirectLoop {
  const char* name;
  ScriptedResponse answer;  // answered to every request
  std::string laterMethod;  // of the nine redirected requests
};

void PrintTo(const RedirectLoop& c, std::ostream* out) {
  *out << c.name;
}

class RedirectLoopTest : public FaultTest, public testing::WithParamInterface<RedirectLoop> {};

TEST_P(RedirectLoopTest, StopsAtTheTenthRequest) {
  webhook_->SetDefaultResponse(GetParam().answer);
  auto result = RunOne(DeliveredPayload(), "1");
  ExpectLoopEnded(result);
  auto log = systemtest::LogMessages(result.err);
  auto posts = api_->Posts();
  ASSERT_EQ(log.size(), 2u) << result.err;
  ASSERT_EQ(posts.size(), 1u);
  ExpectDeliveryFailure(log[0], posts[0], "stopped after 10 redirects");

  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].method, "POST");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, GetParam().laterMethod);
    EXPECT_EQ(requests[i].body, GetParam().laterMethod == "POST" ? requests[0].body : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RedirectLoopTest,
    testing::Values(
        RedirectLoop{"FoundToItselfRelative", RedirectTo(302, "loop"), "GET"},
        RedirectLoop{"PermanentToItselfAbsolute",
                     RedirectTo(308, "https://open.feishu.cn/open-apis/bot/v2/hook/loop"), "POST"},
        RedirectLoop{"TemporaryBetweenPorts",
                     RedirectTo(307, "https://open.feishu.cn:8443/elsewhere"), "POST"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faulttest
