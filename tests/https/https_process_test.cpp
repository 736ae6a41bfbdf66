// The HTTPS client in fresh processes (the probe next to this test), for
// what depends on the environment at the first request: proxy variables,
// trusted authorities and the module beside the executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

constexpr std::string_view kKey = "c0ffee00-1234-4abc-9def-feedfacecafe";
constexpr std::string_view kPath = "/open-apis/bot/v2/hook/";
constexpr std::string_view kMaskedFailure =
    "error PostError: Post \"https://open.feishu.cn/open-apis/bot/v2/hook/***\": ";
constexpr std::chrono::milliseconds kProbeTimeout{30'000};

std::string OwnDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string HookUrl() {
  return "https://open.feishu.cn" + std::string(kPath) + std::string(kKey);
}

// A loopback port that nobody listens on (it was free a moment ago).
std::uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What `program` prints when run with `args` in exactly the environment
// `env` ("NAME=value" entries, nothing inherited).
std::string RunProbe(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  auto probe = testsupport::Process::Start(program, args, env);
  const auto result = probe.Wait(kProbeTimeout);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

class HttpsProcess : public ::testing::Test {
 protected:
  std::string Probe(const std::vector<std::string>& env, std::vector<std::string> args = {}) {
    if (args.empty()) args = {HookUrl(), std::string(kKey)};
    return RunProbe(OwnDir() + "/https_post_probe", args, env);
  }

  std::string TrustTestCa() const { return "SSL_CERT_FILE=" + ca_.CertFile(); }

  static void ExpectMaskedFailure(const std::string& output) {
    EXPECT_TRUE(output.starts_with(kMaskedFailure)) << output;
    EXPECT_EQ(output.find(kKey), std::string::npos) << output;
  }

  testsupport::TestCa ca_;
  testsupport::TlsWebhook webhook_{ca_.IssueServer("open.feishu.cn")};
  testsupport::ConnectProxy proxy_{webhook_.Port()};
};

TEST_F(HttpsProcess, RefusedConnectionIsAMaskedFailure) {
  const auto port = std::to_string(ClosedPort());
  const auto output = Probe({"HTTPS_PROXY=http://127.0.0.1:" + port, TrustTestCa()});
  ExpectMaskedFailure(output);
  EXPECT_NE(output.find("127.0.0.1 port " + port), std::string::npos) << output;
}

TEST_F(HttpsProcess, ProxyThatCannotReachTheHostIsAMaskedFailure) {
  testsupport::ConnectProxy deadEnd(ClosedPort());
  ExpectMaskedFailure(Probe({"HTTPS_PROXY=" + deadEnd.Url(), TrustTestCa()}));
  const auto connects = deadEnd.Requests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].requestLine, "CONNECT open.feishu.cn:443 HTTP/1.1");
}

TEST_F(HttpsProcess, UnverifiableServersAreRefused) {
  testsupport::TestCa otherCa;
  struct Case {
    std::string what;
    testsupport::ServerIdentity identity;
    std::string trusted;
  };
  const std::vector<Case> cases = {
      {"certificate for another host", ca_.IssueServer("other.example"), ca_.CertFile()},
      {"certificate from an untrusted CA", otherCa.IssueServer("open.feishu.cn"), ca_.CertFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TlsWebhook impostor(c.identity);
    testsupport::ConnectProxy proxy(impostor.Port());
    ExpectMaskedFailure(Probe({"HTTPS_PROXY=" + proxy.Url(), "SSL_CERT_FILE=" + c.trusted}));
    EXPECT_TRUE(impostor.Requests().empty());
  }
}

TEST_F(HttpsProcess, NoProxyExemptsAHostInEitherSpelling) {
  const std::string direct = "https://127.0.0.1:" + std::to_string(webhook_.Port()) +
                             std::string(kPath) + std::string(kKey);
  for (const std::string name : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(name);
    webhook_.ClearRecords();
    const auto output = Probe({"HTTPS_PROXY=" + proxy_.Url(), name + "=127.0.0.1", TrustTestCa()},
                              {direct, std::string(kKey)});
    EXPECT_EQ(output, "status 200\n");
    EXPECT_EQ(webhook_.Requests().size(), 1u);
    EXPECT_TRUE(proxy_.Requests().empty());
  }
}

TEST_F(HttpsProcess, LowercaseProxyVariableIsUsed) {
  EXPECT_EQ(Probe({"https_proxy=" + proxy_.Url(), TrustTestCa()}), "status 200\n");
  EXPECT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(webhook_.Requests().size(), 1u);
}

TEST_F(HttpsProcess, ProxySettingsAreReadOnceAtTheFirstRequest) {
  // The first answer closes the connection, so the second request needs a
  // tunnel of its own, after the probe has removed the proxy variables.
  webhook_.SetScript({{.headers = {{"Connection", "close"}}}});
  const auto output =
      Probe({"HTTPS_PROXY=" + proxy_.Url(), TrustTestCa()},
            {HookUrl(), std::string(kKey), "{}", "--again-without-proxy-variables"});
  EXPECT_EQ(output, "status 200\nstatus 200\n");
  EXPECT_EQ(proxy_.Requests().size(), 2u);
}

TEST_F(HttpsProcess, MissingModuleIsAMaskedFailure) {
  const std::string lonely = ca_.Dir() + "/https_post_probe";
  std::filesystem::copy_file(OwnDir() + "/https_post_probe", lonely);
  const auto output =
      RunProbe(lonely, {HookUrl(), std::string(kKey)}, {"HTTPS_PROXY=" + proxy_.Url()});
  ExpectMaskedFailure(output);
  EXPECT_NE(output.find("cannot load the HTTPS module"), std::string::npos) << output;
  EXPECT_TRUE(proxy_.Requests().empty());
}

}  // namespace
