#include "tests/system/bootstrap_harness.h"

#include <fstream>
#include <sstream>

#include "platform/json/writer.h"

namespace systemtest {

std::string SnsPayload(std::string_view message) {
  std::string payload =
      R"({"Records":[{"EventSource":"aws:sns","EventVersion":"1.0","Sns":{"Type":"Notification",)"
      R"("Timestamp":"2024-04-23T03:19:41.275Z","Message":)";
  json::AppendQuoted(payload, message);
  payload += "}}]}";
  return payload;
}

std::string Finding(std::string_view detailMembers) {
  return std::string(R"({"detail-type":"GuardDuty Finding","time":"2024-04-23T03:19:40Z",)"
                     R"("account":"123456789012","region":"us-east-1","detail":{)") +
         std::string(detailMembers) + "}}";
}

std::string SourceFile(std::string_view relativePath) {
  std::ifstream in(std::string(SOURCE_ROOT) + "/" + std::string(relativePath), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "2024/05/06 13:04:05 " is 20 characters.
    bool prefixed = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                    line[13] == ':' && line[16] == ':' && line[19] == ' ';
    EXPECT_TRUE(prefixed) << line;
    messages.push_back(prefixed ? line.substr(20) : line);
  }
  return messages;
}

std::unique_ptr<testsupport::TestCa> BootstrapTest::ca_;
testsupport::ServerIdentity BootstrapTest::feishu_;

void BootstrapTest::SetUpTestSuite() {
  ca_ = std::make_unique<testsupport::TestCa>();
  feishu_ = ca_->IssueServer("open.feishu.cn");
}

void BootstrapTest::TearDownTestSuite() {
  ca_.reset();
}

void BootstrapTest::SetUp() {
  webhook_ = std::make_unique<testsupport::TlsWebhook>(feishu_);
  proxy_ = std::make_unique<testsupport::ConnectProxy>(webhook_->Port());
  api_ = std::make_unique<testsupport::FakeRuntimeApi>();
}

std::vector<std::string> BootstrapTest::Environment(std::string_view alertLevel,
                                                    const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "AWS_LAMBDA_RUNTIME_API=" + api_->Address(), "HTTPS_PROXY=" + proxy_->Url(),
      "SSL_CERT_FILE=" + ca_->CertFile(),          "TZ=UTC",
      std::string("WEBHOOK_KEY=") + kKey,          "ALERT_LEVEL=" + std::string(alertLevel),
  };
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string DeadlineIn(std::chrono::milliseconds left) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string((now + left).count());
}

testsupport::ProcessResult BootstrapTest::Run(
    const std::vector<testsupport::QueuedInvocation>& invocations,
    const std::vector<std::string>& env) {
  for (const auto& invocation : invocations) api_->Queue(invocation);
  api_->EndAfterQueue();
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, env);
  auto result = process.Wait(std::chrono::seconds(20));
  EXPECT_FALSE(result.timedOut);
  const std::string end = "got unexpected status code: 500\n";
  if (result.err.ends_with(end)) {
    result.err.erase(result.err.rfind('\n', result.err.size() - 2) + 1);
  }
  return result;
}

testsupport::ProcessResult BootstrapTest::RunOne(const std::string& payload,
                                                 std::string_view alertLevel) {
  testsupport::QueuedInvocation invocation;
  invocation.payload = payload;
  return Run({invocation}, Environment(alertLevel));
}

}  // namespace systemtest
