// The webhook key stands in the target of the first webhook request and
// nowhere else: not on standard output, in a log line, in an error record,
// in any request header (the webhook's, redirected ones included, and the
// proxy's CONNECT), nor in the target of a redirected request whose
// Location did not carry it. The signing secret stands nowhere at all, not
// in a request target or body either: only its signature goes out. Every
// road through the function is taken with a distinctive key and secret,
// with very long ones, and with keys that make the address invalid; and
// again with both held by a Secrets Manager secret, whose text, like the
// role's secret access key, stands nowhere either, and whose session token
// stands only in the headers of the request to Secrets Manager. A proxy
// variable's user and password, in a proxy string that libcurl refuses,
// stand nowhere at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "tests/faults/fault_fixture.h"
#include "tests/system/secrets_fixture.h"

namespace faulttest {
namespace {

using testing::HasSubstr;
using testsupport::Operation;
using testsupport::ScriptedResponse;
using testsupport::WebhookFault;

constexpr std::string_view kHookPath = "/open-apis/bot/v2/hook/";

// A key made to be found: no text of the system or its peers contains it.
const std::string kDistinctiveKey = "Zq7-canary-Key-5f3e9b1c0d2a";
// Sent as it is, but a JSON string has to escape it: a leak into an error
// record would show as quo\"te.
const std::string kQuotedKey = "Zq7-quo\"te-5f3e";

// Signing secrets of the same kinds.
const std::string kDistinctiveSecret = "Zq7-canary-Secret-8e2d4f6a1b3c";
const std::string kQuotedSecret = "Zq7-quo\"te-Secret-7a1";

// Long enough to be cut short by any fixed-size buffer on the way; `step`
// tells two of them apart all along.
std::string LongText(std::string text, int step) {
  for (int i = 0; text.size() < 6000; ++i) text += std::to_string(i * step % 100000) + "x";
  return text;
}

// The texts by which a leak could show: as it is, as a JSON string holds
// it, and percent-escaped as an address would carry it; for a long key also
// its ends, which is what a truncated copy would keep.
std::vector<std::string> Traces(const std::string& key) {
  std::string quoted;
  json::AppendQuoted(quoted, key);
  std::string escaped;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.append({'%', kHex[c >> 4], kHex[c & 15]});
    }
  }
  std::vector<std::string> traces = {key, quoted.substr(1, quoted.size() - 2), escaped};
  if (key.size() > 64) {
    traces.push_back(key.substr(0, 24));
    traces.push_back(key.substr(key.size() / 2, 24));
    traces.push_back(key.substr(key.size() - 24));
  }
  return traces;
}

std::string HeaderLines(const std::vector<testsupport::Header>& headers) {
  std::string text;
  for (const auto& header : headers) text += header.name + ": " + header.value + "\n";
  return text;
}

// The role's credentials, of the same kinds.
const std::string kDistinctiveAccessKey = "Zq7-canary-AccessKey/4b9d+2c6e8f0a1";
const std::string kDistinctiveToken = "Zq7-canary-Token/IQoJb3JpZ2luX2VjE+5d7f9==";

struct KeyCase {
  const char* name;
  std::string key;
  std::string secret = kDistinctiveSecret;        // WEBHOOK_SECRET
  bool stored = false;                            // both in the Secrets Manager secret instead
  std::string accessKey = kDistinctiveAccessKey;  // AWS_SECRET_ACCESS_KEY
  std::string token = kDistinctiveToken;          // AWS_SESSION_TOKEN
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << c.name;
}

enum class Road { Delivered, Undecodable, Fault, ThresholdRefused, HostRefused };
enum class ProxyMode { Tunnel, Refuse, WrongCertificate };

struct LeakCase {
  const char* name;
  std::vector<ScriptedResponse> script{};    // "{PROXY}" in a Location: the proxy's port
  std::optional<ScriptedResponse> always{};  // answered to every request instead
  ProxyMode proxy = ProxyMode::Tunnel;
  Road road = Road::Delivered;
  std::optional<testsupport::ScriptedFault> responseFault{};  // for the /response POST
  std::size_t posts = 1;  // the card's own posts (a refusal for rate is posted again)
};

void PrintTo(const LeakCase& c, std::ostream* out) {
  *out << c.name;
}

class KeyLeakTest : public FaultTest {
 protected:
  static void SetUpTestSuite() {
    FaultTest::SetUpTestSuite();
    secretsIdentity_ = ca_->IssueServer(systemtest::kSecretsHost);
  }

  void SetUp() override {
    FaultTest::SetUp();
    secrets_ = std::make_unique<testsupport::TlsWebhook>(secretsIdentity_);
  }

  void Arrange(const LeakCase& c) {
    if (c.proxy == ProxyMode::Refuse) {
      proxy_ = std::make_unique<testsupport::ConnectProxy>(1);  // nobody listens there
    } else if (c.proxy == ProxyMode::WrongCertificate) {
      webhook_ = std::make_unique<testsupport::TlsWebhook>(ca_->IssueServer("example.org"));
      proxy_ = std::make_unique<testsupport::ConnectProxy>(webhook_->Port());
    }
    std::vector<ScriptedResponse> script = c.script;
    for (auto& response : script) {
      for (auto& header : response.headers) {
        if (auto at = header.value.find("{PROXY}"); at != std::string::npos) {
          header.value.replace(at, 7, std::to_string(proxy_->Port()));
        }
      }
    }
    if (c.proxy != ProxyMode::Refuse) proxy_->Route(systemtest::kSecretsHost, secrets_->Port());
    webhook_->SetScript(script);
    if (c.always) webhook_->SetDefaultResponse(*c.always);
    if (c.responseFault) api_->Script(Operation::Response, *c.responseFault);
  }

  testsupport::ProcessResult RunWithKey(const LeakCase& c, const KeyCase& key) {
    Arrange(c);
    std::string payload = c.road == Road::Undecodable ? UndecodablePayload()
                          : c.road == Road::Fault     ? std::string(R"({"Records":[]})")
                                                      : DeliveredPayload();
    auto env = EnvironmentWithKey(key.stored ? "" : key.key,
                                  c.road == Road::ThresholdRefused ? "high" : "1");
    env.push_back("WEBHOOK_SECRET=" + (key.stored ? "" : key.secret));
    // Lambda gives every function its role's credentials, used or not.
    for (std::string entry :
         {std::string("AWS_REGION=") + systemtest::kRegion,
          std::string("AWS_ACCESS_KEY_ID=ASIAQ7EXAMPLE4ROLE"),
          "AWS_SECRET_ACCESS_KEY=" + key.accessKey, "AWS_SESSION_TOKEN=" + key.token}) {
      env.push_back(entry);
    }
    if (key.stored) {
      env.push_back(std::string("WEBHOOK_SECRETS_ID=") + systemtest::kSecretArn);
      secrets_->SetDefaultResponse(
          systemtest::SecretValueAnswer(systemtest::SecretText(key.key, key.secret)));
    }
    if (c.road == Road::HostRefused) env.push_back("WEBHOOK_HOST=open.feishu.cn.example");
    auto result = Run({Invocation("leak-1", payload)}, env);
    ExpectLoopEnded(result);
    return result;
  }

  // Every place the key must not be, named for the failure message.
  static testsupport::ServerIdentity secretsIdentity_;
  std::unique_ptr<testsupport::TlsWebhook> secrets_;

  std::vector<std::pair<std::string, std::string>> Places(
      const testsupport::ProcessResult& result) const {
    std::vector<std::pair<std::string, std::string>> places = {{"standard output", result.out},
                                                               {"standard error", result.err}};
    for (const auto& request : api_->Requests()) {
      std::string headers;
      for (const auto& [name, value] : request.headers) headers += name + ": " + value + "\n";
      places.emplace_back("Runtime API request " + request.target,
                          request.target + "\n" + headers + request.body);
    }
    for (const auto& [server, name] : {std::pair{webhook_.get(), "webhook request "},
                                       std::pair{secrets_.get(), "Secrets Manager request "}}) {
      auto requests = server->Requests();
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string which = name + std::to_string(i + 1);
        places.emplace_back(which + " headers", HeaderLines(requests[i].headers));
        places.emplace_back(which + " body", requests[i].body);
        places.emplace_back(which + " target", requests[i].target);
      }
    }
    for (const auto& request : proxy_->Requests()) {
      places.emplace_back("proxy request " + request.requestLine,
                          request.requestLine + "\n" + HeaderLines(request.headers));
    }
    return places;
  }

  // The key nowhere but in the targets of the card's own posts (redirects
  // come after them), the session token nowhere but in the headers of the
  // requests to Secrets Manager, the signing secret, the secret's text and
  // the secret access key nowhere at all.
  void ExpectKeyNowhere(const testsupport::ProcessResult& result, const KeyCase& key,
                        std::size_t posts = 1) const {
    const std::string secretText = systemtest::SecretText(key.key, key.secret);
    std::vector<std::string> postTargets;
    for (std::size_t i = 1; i <= posts; ++i) {
      postTargets.push_back("webhook request " + std::to_string(i) + " target");
    }
    for (const auto& [place, text] : Places(result)) {
      const std::pair<std::string_view, const std::string*> secrets[] = {
          {"key", &key.key},
          {"secret", &key.secret},
          {"secret's text", &secretText},
          {"secret access key", &key.accessKey},
          {"session token", &key.token}};
      for (const auto& [what, secret] : secrets) {
        if (what == "key" && std::ranges::find(postTargets, place) != postTargets.end()) continue;
        if (what == "session token" && place.starts_with("Secrets Manager request") &&
            place.ends_with(" headers")) {
          continue;
        }
        for (const std::string& trace : Traces(*secret)) {
          EXPECT_EQ(text.find(trace), std::string::npos)
              << "the " << what << " shows in " << place << " as \"" << trace.substr(0, 40)
              << "\":\n"
              << text.substr(0, 2000);
        }
      }
    }
  }
};

testsupport::ServerIdentity KeyLeakTest::secretsIdentity_;

class KeyOnEveryRoad : public KeyLeakTest,
                       public testing::WithParamInterface<std::tuple<LeakCase, KeyCase>> {};

TEST_P(KeyOnEveryRoad, StandsOnlyInTheTargetsOfTheCardsPosts) {
  const LeakCase& c = std::get<0>(GetParam());
  const KeyCase& key = std::get<1>(GetParam());
  auto result = RunWithKey(c, key);
  auto requests = webhook_->Requests();
  // The key was in use: it reached the webhook wherever a request got there,
  // with a signed card.
  if (!requests.empty()) {
    EXPECT_EQ(requests[0].target, std::string(kHookPath) + key.key);
    EXPECT_TRUE(requests[0].body.starts_with(R"({"timestamp":")")) << requests[0].body;
    EXPECT_EQ(secrets_->Requests().size(), key.stored ? 1u : 0u);
  }
  for (const auto& request : requests) {
    EXPECT_FALSE(testsupport::FindHeader(request.headers, "Authorization").has_value());
  }
  ExpectKeyNowhere(result, key, c.posts);
}

const LeakCase kRoads[] = {
    {.name = "Delivered"},
    {.name = "Refused404", .script = {{404}}},
    {.name = "Found302", .script = {RedirectTo(302, "/moved"), {200}}},
    {.name = "SeeOther303Relative", .script = {RedirectTo(303, "other"), {204}}},
    {.name = "Temporary307",
     .script = {RedirectTo(307, "https://open.feishu.cn/elsewhere"), {200}}},
    // Another port is another connection, so another CONNECT to the proxy.
    {.name = "Permanent308OtherPort",
     .script = {RedirectTo(308, "https://open.feishu.cn:8443/other"), {200}}},
    // A plain-HTTP location is refused; were it followed, the proxy's
    // port would record the request.
    {.name = "MovedToPlainHttp", .script = {RedirectTo(301, "http://127.0.0.1:{PROXY}/plain")}},
    {.name = "TemporaryToPlainHttp",
     .script = {RedirectTo(307, "http://127.0.0.1:{PROXY}/open-apis/bot/v2/hook/x")}},
    {.name = "RedirectLoop", .always = RedirectTo(302, "/again")},
    {.name = "ConnectionReset", .script = {FaultyAnswer(WebhookFault::kResetConnection)}},
    {.name = "MalformedStatusLine", .script = {FaultyAnswer(WebhookFault::kMalformedStatusLine)}},
    {.name = "TruncatedBody", .script = {FaultyAnswer(WebhookFault::kTruncatedBody)}},
    {.name = "SlowAnswer", .script = {{.status = 200, .delay = 200ms}}},
    {.name = "ProxyRefuses", .proxy = ProxyMode::Refuse},
    {.name = "WrongCertificate", .proxy = ProxyMode::WrongCertificate},
    {.name = "ThresholdRefused", .road = Road::ThresholdRefused},
    {.name = "HostRefused", .road = Road::HostRefused},
    {.name = "RefusedByCode",
     .script = {{200,
                 {},
                 R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour"})"}}},
    // Waited out and posted again: the key stands in both targets.
    {.name = "RateLimited", .script = {{429}}, .posts = 2},
    {.name = "Undecodable", .road = Road::Undecodable},
    {.name = "Fault", .road = Road::Fault},
    {.name = "ResultNotAccepted",
     .responseFault = Fault(testsupport::ScriptedFault::Kind::Status, 413)},
};

INSTANTIATE_TEST_SUITE_P(
    Roads, KeyOnEveryRoad,
    testing::Combine(
        testing::ValuesIn(kRoads),
        testing::Values(KeyCase{"Distinctive", kDistinctiveKey},
                        KeyCase{"Quoted", kQuotedKey, kQuotedSecret},
                        KeyCase{"Long", LongText("L0ngKey-", 7919), LongText("L0ngSecret-", 6271)},
                        KeyCase{"StoredDistinctive", kDistinctiveKey, kDistinctiveSecret, true},
                        KeyCase{"StoredQuoted", kQuotedKey, kQuotedSecret, true,
                                "Zq7-quo\"te-AccessKey", "Zq7-quo\"te-Token"},
                        KeyCase{"StoredLong", LongText("L0ngKey-", 7919),
                                LongText("L0ngSecret-", 6271), true,
                                LongText("L0ngAccessKey-", 4099), LongText("L0ngToken-", 3571)})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

class KeyThatBreaksTheAddress : public KeyLeakTest, public testing::WithParamInterface<KeyCase> {};

// Nothing is sent for an address that cannot go out as it is, and the
// failure shows the address with the key masked and its cause readable.
TEST_P(KeyThatBreaksTheAddress, IsRefusedUnseen) {
  auto result = RunWithKey({.name = "Delivered"}, GetParam());
  ExpectKeyNowhere(result, GetParam());
  EXPECT_TRUE(webhook_->Requests().empty());
  // Only the tunnel to Secrets Manager, for a key from there.
  EXPECT_EQ(proxy_->Requests().size(), GetParam().stored ? 1u : 0u);
  auto log = systemtest::LogMessages(result.err);
  ASSERT_EQ(log.size(), 2u) << result.err;
  EXPECT_THAT(log[0], testing::StartsWith(
                          "An error occurred while sending the request to the Feishu robot: "));
  EXPECT_THAT(log[0], HasSubstr("https://open.feishu.cn/open-apis/bot/v2/hook/"));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, Operation::Error);
  EXPECT_EQ(posts[0].body, log[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyThatBreaksTheAddress,
    testing::Values(KeyCase{"Space", "bad key-9c1e"}, KeyCase{"Newline", "line\nbreak-9c1e"},
                    KeyCase{"Tab", "tab\tkey-9c1e"}, KeyCase{"Hash", "frag#ment-9c1e"},
                    KeyCase{"Question", "query?x=1-9c1e"}, KeyCase{"BadEscape", "pct%zz-9c1e"},
                    KeyCase{"CutEscape", "pct-9c1e%4"},
                    KeyCase{"StoredNewline", "line\nbreak-9c1e", kDistinctiveSecret, true},
                    KeyCase{"StoredHash", "frag#ment-9c1e", kDistinctiveSecret, true},
                    KeyCase{"NonAscii",
                            "schl\xC3\xBC"
                            "ssel-9c1e"}),
    [](const auto& info) { return std::string(info.param.name); });

// The request goes to the key's own address or nowhere: dot segments in the
// key must not be resolved away, which would post the card to another
// key's hook (or, climbing out of it, to another endpoint of the host).
TEST_F(KeyLeakTest, KeyWithDotSegmentsIsNotResolvedAway) {
  for (const std::string key : {"Zq7/../dot-5f3e", "../../Zq7-up", "./Zq7-dot", "Zq7/./x"}) {
    SCOPED_TRACE(key);
    SetUp();
    auto result = RunWithKey({.name = "Delivered"}, {"DotSegments", key});
    auto requests = webhook_->Requests();
    if (requests.empty()) {
      EXPECT_THAT(result.err, HasSubstr("An error occurred while sending the request"));
    } else {
      EXPECT_EQ(requests[0].target, std::string(kHookPath) + key);
    }
    ExpectKeyNowhere(result, {"DotSegments", key});
  }
}

// A proxy variable's user and password, in a string that libcurl refuses
// and quotes whole in its failure (a character left unencoded, a scheme it
// does not speak, a port out of range...), stand nowhere: neither in the
// log, the error record nor any request, for the card's post and for the
// fetch of the secret alike. `{PORT}` is the local proxy's port.
struct ProxyCase {
  const char* name;
  std::string proxy;
  std::string cause;  // in the failure's text
};

void PrintTo(const ProxyCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kProxyUser = "Zq7-proxy-User";
const std::string kProxyPassword = "Zq7-canary-ProxyPass";

// A password long enough that libcurl's quote of it is cut inside it.
const std::string kLongProxyPassword = LongText("L0ngProxyPass-", 5381) + "#";

const ProxyCase kRefusedProxies[] = {
    {"UnencodedHash", "http://" + kProxyUser + ":" + kProxyPassword + "#1@127.0.0.1:{PORT}",
     "Unsupported proxy syntax in 'http://***@127.0.0.1:"},
    {"UnencodedSpace", "http://" + kProxyUser + ":" + kProxyPassword + " 1@127.0.0.1:{PORT}",
     "Unsupported proxy syntax"},
    {"AtInTheUser", "http://" + kProxyUser + "@x:" + kProxyPassword + "@127.0.0.1:{PORT}",
     "Unsupported proxy syntax"},
    {"MistypedScheme", "htp://" + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:{PORT}",
     "Unsupported proxy scheme for 'htp://***@127.0.0.1:"},
    {"OtherScheme", "ftp://" + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:{PORT}",
     "Unsupported proxy scheme"},
    {"PortOutOfRange", "http://" + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:99999",
     "Unsupported proxy syntax"},
    {"NegativePort", "http://" + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:-1",
     "Unsupported proxy syntax"},
    {"PortNotANumber", "http://" + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:http",
     "Unsupported proxy syntax"},
    {"UnclosedIpv6", "http://" + kProxyUser + ":" + kProxyPassword + "@[::1:{PORT}",
     "Unsupported proxy syntax"},
    {"NoHost", "http://" + kProxyUser + ":" + kProxyPassword + "@", "Unsupported proxy syntax"},
    {"NoScheme", kProxyUser + ":" + kProxyPassword + "#@127.0.0.1:{PORT}",
     "Unsupported proxy syntax"},
    {"CutInThePassword", "http://" + kProxyUser + ":" + kLongProxyPassword + "@127.0.0.1:{PORT}",
     "Unsupported proxy syntax in 'http://***"},
    // Quoted in the failure, the line break becomes a space: one log line.
    {"NewlineInTheHost", "http://" + kProxyUser + ":" + kProxyPassword + "@127.0.0\n.1:{PORT}",
     "@127.0.0 .1:"},
};

class ProxyThatLibcurlRefuses : public KeyLeakTest,
                                public testing::WithParamInterface<std::tuple<ProxyCase, bool>> {};

TEST_P(ProxyThatLibcurlRefuses, ShowsNeitherItsUserNorItsPassword) {
  const auto& [c, stored] = GetParam();
  const KeyCase key{"Distinctive", kDistinctiveKey, kDistinctiveSecret, stored};
  std::string proxy = c.proxy;
  if (auto at = proxy.find("{PORT}"); at != std::string::npos) {
    proxy.replace(at, 6, std::to_string(proxy_->Port()));
  }
  Arrange({.name = "Delivered"});
  auto env = EnvironmentWithKey(stored ? "" : key.key);
  std::erase(env, "HTTPS_PROXY=" + proxy_->Url());
  env.insert(
      env.end(),
      {"HTTPS_PROXY=" + proxy, "WEBHOOK_SECRET=" + (stored ? "" : key.secret),
       std::string("AWS_REGION=") + systemtest::kRegion, "AWS_ACCESS_KEY_ID=ASIAQ7EXAMPLE4ROLE",
       "AWS_SECRET_ACCESS_KEY=" + key.accessKey, "AWS_SESSION_TOKEN=" + key.token});
  if (stored) env.push_back(std::string("WEBHOOK_SECRETS_ID=") + systemtest::kSecretArn);
  auto result = Run({Invocation("proxy-1", DeliveredPayload())}, env);
  ExpectLoopEnded(result);

  EXPECT_TRUE(webhook_->Requests().empty());
  EXPECT_TRUE(secrets_->Requests().empty());
  const std::string password =
      c.name == std::string("CutInThePassword") ? kLongProxyPassword : kProxyPassword;
  for (const auto& [place, text] : Places(result)) {
    for (const std::string& secret : {kProxyUser, password}) {
      for (const std::string& trace : Traces(secret)) {
        EXPECT_EQ(text.find(trace), std::string::npos)
            << "the proxy's user information shows in " << place << " as \"" << trace.substr(0, 40)
            << "\":\n"
            << text.substr(0, 2000);
      }
    }
  }
  ExpectKeyNowhere(result, key, 0);
  // The cause stays readable, with the user information masked.
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, Operation::Error);
  EXPECT_THAT(posts[0].body, HasSubstr(c.cause));
  EXPECT_THAT(posts[0].body, HasSubstr(stored ? R"("errorType":"SecretsManagerError")"
                                              : R"("errorType":"PostError")"));
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyThatLibcurlRefuses,
                         testing::Combine(testing::ValuesIn(kRefusedProxies), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Stored" : "");
                         });

}  // namespace
}  // namespace faulttest
