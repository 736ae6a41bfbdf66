// The HTTPS client in process, against the local TLS webhook reached through
// the local CONNECT proxy under the webhook's real host name.
#include "platform/https/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/gzip.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

using testsupport::FindHeader;
using testsupport::Header;
using testsupport::ScriptedResponse;
using testsupport::WebhookFault;

constexpr std::string_view kHook = "https://open.feishu.cn/open-apis/bot/v2/hook/";
constexpr std::string_view kPath = "/open-apis/bot/v2/hook/";
constexpr std::string_view kKey = "5bd7c0a2-91fe-4c3b-8d6e-2f4a1b0c9e77";
constexpr std::string_view kMaskedHook = "\"https://open.feishu.cn/open-apis/bot/v2/hook/***\"";
// Bytes a careless client might mangle: multi-byte UTF-8, CR LF, a NUL.
const std::string kCard = std::string(R"({"msg_type":"interactive","card":{"title":"Trojan ✓"}})") +
                          "\r\n" + std::string(1, '\0') + "end";

// The webhook, a proxy in front of it and the environment that points the
// client at both. One per process, since the client reads the proxy
// variables once, at its first request.
struct Site {
  testsupport::TestCa ca;
  testsupport::TlsWebhook webhook{ca.IssueServer("open.feishu.cn")};
  testsupport::ConnectProxy proxy{webhook.Port()};

  Site() { testsupport::UseProxyInThisProcess(proxy, ca.CertFile()); }
};

Site& TheSite() {
  static Site site;
  return site;
}

ScriptedResponse Redirect(int status, std::string location) {
  return ScriptedResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

std::string Lowercase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::vector<std::string> SortedNames(const std::vector<Header>& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(Lowercase(header.name));
  std::ranges::sort(names);
  return names;
}

bool MentionsKey(const std::vector<Header>& headers, std::string_view key) {
  return std::ranges::any_of(headers, [&](const Header& header) {
    return header.name.find(key) != std::string::npos ||
           header.value.find(key) != std::string::npos;
  });
}

class HttpsPost : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.webhook.SetScript({});
    site_.webhook.ClearRecords();
    site_.proxy.ClearRecords();
  }

  platform::Result<https::Response> PostCard(std::string_view key = kKey) {
    const std::string url = std::string(kHook) + std::string(key);
    return https::Post(
        {.url = url, .contentType = "application/json", .body = kCard, .secret = key});
  }

  std::vector<testsupport::WebhookRequest> Requests() const { return site_.webhook.Requests(); }

  // Posts once against `script` (then 200s) and returns the requests the
  // webhook received, after checking the final status and which redirect,
  // if any, turned the POST into a GET.
  std::vector<testsupport::WebhookRequest> PostAgainst(std::vector<ScriptedResponse> script,
                                                       long finalStatus, long turnedIntoGetBy = 0) {
    site_.webhook.ClearRecords();
    site_.webhook.SetScript(std::move(script));
    const auto response = PostCard();
    EXPECT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response.value_or(https::Response{}).status, finalStatus);
    EXPECT_EQ(response.value_or(https::Response{}).postTurnedIntoGetBy, turnedIntoGetBy);
    return Requests();
  }

  // The failure of a POST whose key must not show anywhere in it.
  void ExpectMaskedFailure(const platform::Result<https::Response>& result,
                           std::string_view key = kKey) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "PostError");
    EXPECT_TRUE(result.error().message.starts_with("Post " + std::string(kMaskedHook) + ": "))
        << result.error().message;
    EXPECT_EQ(result.error().message.find(key), std::string::npos) << result.error().message;
  }

  Site& site_ = TheSite();
};

TEST_F(HttpsPost, SendsExactlyTheExpectedRequest) {
  const auto response = PostCard();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, std::string(kPath) + std::string(kKey));
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, kCard);
  EXPECT_EQ(SortedNames(request.headers),
            (std::vector<std::string>{"accept-encoding", "content-length", "content-type", "host",
                                      "user-agent"}));
  EXPECT_EQ(FindHeader(request.headers, "Host"), "open.feishu.cn");
  EXPECT_EQ(FindHeader(request.headers, "Content-Type"), "application/json");
  EXPECT_EQ(FindHeader(request.headers, "Content-Length"), std::to_string(kCard.size()));
  EXPECT_EQ(FindHeader(request.headers, "Accept-Encoding"), "gzip");
  EXPECT_EQ(FindHeader(request.headers, "User-Agent"), "guardduty-feishu/1.0");

  // TLS to the real name, offering HTTP/2 before HTTP/1.1.
  const auto handshakes = site_.webhook.Handshakes();
  ASSERT_FALSE(handshakes.empty());
  EXPECT_EQ(handshakes.back().serverName, "open.feishu.cn");
  EXPECT_EQ(handshakes.back().offeredAlpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(HttpsPost, ProxyGetsOnlyHostAndPort) {
  // A closed connection makes the next request open a tunnel of its own.
  site_.webhook.SetScript({{.headers = {{"Connection", "close"}}}, {}});
  ASSERT_TRUE(PostCard().has_value());
  ASSERT_TRUE(PostCard().has_value());

  const auto connects = site_.proxy.Requests();
  ASSERT_FALSE(connects.empty());
  for (const auto& connect : connects) {
    EXPECT_EQ(connect.requestLine, "CONNECT open.feishu.cn:443 HTTP/1.1");
    EXPECT_FALSE(MentionsKey(connect.headers, kKey));
    EXPECT_FALSE(MentionsKey(connect.headers, kPath));
  }
}

TEST_F(HttpsPost, PassesAnyFinalStatusThrough) {
  for (const int status : {200, 201, 204, 400, 404, 500}) {
    SCOPED_TRACE(status);
    PostAgainst({{.status = status, .body = "{\"code\":19001}"}}, status);
  }
}

TEST_F(HttpsPost, ReusesTheOpenConnection) {
  ASSERT_TRUE(PostCard().has_value());
  const auto handshakes = site_.webhook.Handshakes().size();
  const int connections = site_.webhook.Connections();
  ASSERT_TRUE(PostCard().has_value());
  EXPECT_EQ(site_.webhook.Handshakes().size(), handshakes);
  EXPECT_EQ(site_.webhook.Connections(), connections);
}

TEST_F(HttpsPost, SeeOtherRedirectsBecomeAGetWithoutBody) {
  for (const int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    const auto requests =
        PostAgainst({Redirect(status, "/moved/here"), {.status = 201}}, 201, status);
    ASSERT_EQ(requests.size(), 2u);
    const auto& get = requests[1];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/moved/here");
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(SortedNames(get.headers),
              (std::vector<std::string>{"accept-encoding", "host", "user-agent"}));
  }
}

TEST_F(HttpsPost, TemporaryRedirectsRepeatThePost) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    const auto requests = PostAgainst({Redirect(status, "https://open.feishu.cn/elsewhere")}, 200);
    ASSERT_EQ(requests.size(), 2u);
    const auto& again = requests[1];
    EXPECT_EQ(again.method, "POST");
    EXPECT_EQ(again.target, "/elsewhere");
    EXPECT_EQ(again.body, kCard);
    EXPECT_EQ(FindHeader(again.headers, "Content-Type"), "application/json");
    EXPECT_EQ(SortedNames(again.headers), SortedNames(requests[0].headers));
  }
}

TEST_F(HttpsPost, RedirectedRequestsCarryNoTraceOfTheAddress) {
  const auto requests = PostAgainst({Redirect(307, "/a"), Redirect(302, "/b")}, 200, 302);
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_FALSE(FindHeader(requests[i].headers, "Referer").has_value());
    EXPECT_FALSE(MentionsKey(requests[i].headers, kKey));
    EXPECT_EQ(requests[i].target.find(kKey), std::string::npos);
  }
}

TEST_F(HttpsPost, OtherRedirectsAndRedirectsWithoutLocationAreFinal) {
  const std::vector<ScriptedResponse> finals = {Redirect(300, "/choice"),
                                                Redirect(304, "/unchanged"),
                                                Redirect(305, "/proxy"),
                                                {.status = 302},
                                                {.status = 307, .headers = {{"Location", ""}}}};
  for (const auto& answer : finals) {
    SCOPED_TRACE(answer.status);
    EXPECT_EQ(PostAgainst({answer}, answer.status).size(), 1u);
  }
}

TEST_F(HttpsPost, FollowsNineRedirects) {
  std::vector<ScriptedResponse> script;
  for (int i = 1; i <= 9; ++i) script.push_back(Redirect(307, "/hop/" + std::to_string(i)));
  const auto requests = PostAgainst(std::move(script), 200);
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests.back().target, "/hop/9");
}

TEST_F(HttpsPost, StopsAtTheTenthRedirect) {
  std::vector<ScriptedResponse> script;
  for (int i = 1; i <= 11; ++i) script.push_back(Redirect(i % 2 ? 302 : 307, "/hop"));
  site_.webhook.SetScript(std::move(script));
  const auto response = PostCard();
  ExpectMaskedFailure(response);
  EXPECT_EQ(response.error().message,
            "Post " + std::string(kMaskedHook) + ": stopped after 10 redirects");
  EXPECT_EQ(Requests().size(), 10u);
}

TEST_F(HttpsPost, PostsAgainAfterARedirectTurnedItIntoAGet) {
  site_.webhook.SetScript({Redirect(303, "/seen")});
  ASSERT_TRUE(PostCard().has_value());
  site_.webhook.ClearRecords();
  ASSERT_TRUE(PostCard().has_value());
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, kCard);
  EXPECT_EQ(FindHeader(requests[0].headers, "Content-Type"), "application/json");
}

TEST_F(HttpsPost, KeysThatBreakTheAddressFailWithoutShowingThem) {
  const std::vector<std::string> keys = {"with space",
                                         "line\nbreak",
                                         "frag#ment",
                                         "que?ry",
                                         "tab\there",
                                         "nul" + std::string(1, '\0') + "byte",
                                         "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
                                         "bad%zzescape"};
  for (const auto& key : keys) {
    SCOPED_TRACE(testing::PrintToString(key));
    ExpectMaskedFailure(PostCard(key), key);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(HttpsPost, KeyIsScrubbedFromTheCauseToo) {
  // The redirect names a host that carries the key; the certificate does
  // not cover it, and the cause of the failure quotes the host name.
  const std::string key = "k9x2m4q7";
  site_.webhook.SetScript({Redirect(307, "https://" + key + ".example/")});
  const auto response = PostCard(key);
  ExpectMaskedFailure(response, key);
  EXPECT_NE(response.error().message.find("***.example"), std::string::npos)
      << response.error().message;
}

TEST_F(HttpsPost, BrokenConnectionsAreFailures) {
  for (const auto fault : {WebhookFault::kResetConnection, WebhookFault::kMalformedStatusLine}) {
    site_.webhook.SetScript({{.fault = fault}});
    ExpectMaskedFailure(PostCard());
  }
}

TEST_F(HttpsPost, KeepsTheFinalBodyAsItArrived) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> script;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"json",
       {{.body = R"({"code":19024,"msg":"Key Words Not Found","data":{}})"}},
       R"({"code":19024,"msg":"Key Words Not Found","data":{}})"},
      {"empty", {{.status = 204}}, ""},
      // A head is a response: what broke off after it is kept as far as it came.
      {"truncated", {{.body = "0123456789", .fault = WebhookFault::kTruncatedBody}}, "01234"},
      // gzip is decoded; a body that is not what its head says is no body,
      // but the head still makes a response.
      {"gzip",
       {{.headers = {{"Content-Encoding", "gzip"}}, .body = testsupport::Gzip("decoded")}},
       "decoded"},
      {"not_gzip", {{.headers = {{"Content-Encoding", "gzip"}}, .body = "not gzip at all"}}, ""},
      {"at_the_bound",
       {{.body = std::string(https::kWebhookAnswerBound, 'a')}},
       std::string(https::kWebhookAnswerBound, 'a')},
      {"after_redirect",
       {{.status = 307, .headers = {{"Location", "/b"}}, .body = "moved"}, {.body = "final"}},
       "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.webhook.SetScript(c.script);
    const auto response = PostCard();
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.script.back().status);
    EXPECT_EQ(response->body, c.body);
  }
}

// An answer is never cut: one past its request's bound fails, naming the
// bound, whether it arrived so or grew so by its gzip decoding; a large
// bound takes a large answer whole.
TEST_F(HttpsPost, AnAnswerPastItsBoundFails) {
  const std::string url = std::string(kHook) + std::string(kKey);
  struct Case {
    const char* name;
    std::size_t bound;
    ScriptedResponse answer;
    bool kept;
  };
  const std::string beyond(https::kWebhookAnswerBound + 1, 'a');
  const std::string megabytes(3 << 20, 'b');
  const Case cases[] = {
      {"webhook_bound", https::kWebhookAnswerBound, {.body = beyond}, false},
      {"small_bound", 10, {.body = "01234567890"}, false},
      {"gzip_decoded_past_it",
       https::kWebhookAnswerBound,
       {.headers = {{"Content-Encoding", "gzip"}}, .body = testsupport::Gzip(beyond)},
       false},
      {"error_status", 10, {.status = 500, .body = "0123456789!"}, false},
      {"large_bound", std::size_t{4} << 20, {.body = megabytes}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.webhook.SetScript({c.answer});
    const auto response = https::Post({.url = url,
                                       .contentType = "application/json",
                                       .body = kCard,
                                       .secret = kKey,
                                       .answerBound = c.bound});
    if (c.kept) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, c.answer.body);
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, https::kAnswerTooLarge);
    EXPECT_EQ(response.error().message, "Post " + std::string(kMaskedHook) +
                                            ": the answer is longer than its bound of " +
                                            std::to_string(c.bound) + " bytes");
  }
  // The client goes on after a transfer it broke off.
  site_.webhook.SetScript({});
  EXPECT_EQ(PostCard().value_or(https::Response{}).body, "{}");
}

// A request that keeps a cut answer gets the status and the body's first
// bytes of one past its bound (as it arrived or once decoded), the rest
// read to its end: the connection serves the next request.
TEST_F(HttpsPost, AKeptCutAnswerHoldsItsStatusAndItsStart) {
  const std::string url = std::string(kHook) + std::string(kKey);
  const std::string beyond = "0123456789" + std::string(3 << 20, 'z');
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string body;
    bool cut;
  };
  const Case cases[] = {
      {"past_it", {.body = beyond}, "0123456789", true},
      {"gzip_decoded_past_it",
       {.status = 201,
        .headers = {{"Content-Encoding", "gzip"}},
        .body = testsupport::Gzip(beyond)},
       "0123456789",
       true},
      {"error_status", {.status = 502, .body = beyond}, "0123456789", true},
      {"at_it", {.body = "0123456789"}, "0123456789", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.webhook.SetScript({c.answer});
    const auto response = https::Post({.url = url,
                                       .contentType = "application/json",
                                       .body = kCard,
                                       .secret = kKey,
                                       .answerBound = 10,
                                       .keepCutAnswer = true});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.answer.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->cut, c.cut);
    const int connections = site_.webhook.Connections();
    EXPECT_EQ(PostCard().value_or(https::Response{}).body, "{}");
    EXPECT_EQ(site_.webhook.Connections(), connections);
  }
}

// A server that closes idle connections (after 1 s here) costs no request:
// each finds its reused connection dead and goes out on a new one, however
// many came before.
TEST_F(HttpsPost, ConnectionsClosedWhileIdleAreReplaced) {
  site_.webhook.SetIdleTimeout(std::chrono::milliseconds(300));
  constexpr int kPosts = 9;
  for (int i = 0; i < kPosts; ++i) {
    SCOPED_TRACE(i);
    const auto response = PostCard();
    EXPECT_TRUE(response.has_value()) << response.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  site_.webhook.SetIdleTimeout(std::chrono::milliseconds(0));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), std::size_t{kPosts});
  for (const auto& request : requests) EXPECT_EQ(request.body, kCard);
}

// The exchange ends within its request's time limit (an answer 3 s late
// is not waited for); none left sends nothing.
TEST_F(HttpsPost, TheExchangeEndsWithinItsTimeout) {
  const std::string url = std::string(kHook) + std::string(kKey);
  const auto postWithin = [&](std::chrono::milliseconds timeout) {
    return https::Post({.url = url,
                        .contentType = "application/json",
                        .body = kCard,
                        .secret = kKey,
                        .timeout = timeout});
  };
  site_.webhook.SetScript({{.delay = std::chrono::milliseconds(3000)}});
  ExpectMaskedFailure(postWithin(std::chrono::milliseconds(300)));

  site_.webhook.ClearRecords();
  ExpectMaskedFailure(postWithin(std::chrono::milliseconds(0)));
  EXPECT_TRUE(Requests().empty());
}

// A request of another method keeps its body and headers, and the next
// request on the same connection is a POST again; a method that is not
// upper-case letters is refused before anything is sent.
TEST_F(HttpsPost, SendsAnotherMethodWithItsBodyAndThenPostsAgain) {
  const std::string url = "https://open.feishu.cn/open-apis/im/v1/messages/om_1";
  const auto send = [&](std::string_view method) {
    return https::PostSigned(
        {.request = {.url = url, .contentType = "application/json", .body = kCard},
         .headers = {"Authorization: Bearer t-1"},
         .method = method});
  };
  ASSERT_TRUE(send("PATCH").has_value());
  ASSERT_TRUE(send("").has_value());
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[1].method, "POST");
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, kCard);
    EXPECT_EQ(FindHeader(request.headers, "Authorization"), "Bearer t-1");
  }
  for (std::string_view method : {"patch", "PATCH /x"}) {
    const auto refused = send(method);
    ASSERT_FALSE(refused.has_value()) << method;
    EXPECT_EQ(refused.error().kind, "PostError");
  }
  EXPECT_EQ(Requests().size(), 2u);
}

TEST(HttpsHmac, IsHmacSha256InBase64) {
  // RFC 4231, test case 2.
  EXPECT_EQ(https::HmacSha256Base64("Jefe", "what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // An empty message, a key with a newline (as `openssl dgst -hmac` gives it).
  EXPECT_EQ(https::HmacSha256Base64("1715000000\nsecret-0", ""),
            "sQUX1IAsL5CBt6XCEA6/1v9a/LKNA86Pj6KPeH9cqfA=");
  // Keys longer than the hash's block are hashed first; any byte is taken.
  const std::string longKey(200, '\xff');
  EXPECT_EQ(https::HmacSha256Base64(longKey, std::string(1, '\0')),
            "CbxEj0FTVb+6kXCSADKcwBvMqeoY+sSuS8kHHDlJTSc=");
}

}  // namespace
