// Prints the log lines that the built function writes for each outcome
// that the stack's metric filters count, as one JSON object: the outcome's
// name, then the lines of standard error of one cold start of bootstrap on
// a sample finding, against a local Runtime API and a local webhook that
// answers the way named (or a webhook that cannot be trusted, or a message
// that is no finding).
//
//   outcome_lines > lines.json
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  const char* name;
  testsupport::ScriptedResponse answer;
  bool untrustedWebhook = false;  // the webhook's certificate is from another CA
  bool undecodable = false;       // the SNS message is not a finding
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NotAFinding() {
  nlohmann::json event = {{"Records", {{{"Sns", {{"Message", "not a finding"}}}}}}};
  return event.dump();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogLines(const Outcome& outcome, const std::string& finding) {
  testsupport::TestCa ca;
  testsupport::TestCa otherCa;
  testsupport::TlsWebhook webhook{ca.IssueServer("open.feishu.cn")};
  testsupport::ConnectProxy proxy{webhook.Port()};
  webhook.SetDefaultResponse(outcome.answer);

  testsupport::FakeRuntimeApi api;
  testsupport::QueuedInvocation invocation;
  invocation.payload = outcome.undecodable ? NotAFinding() : finding;
  api.Queue(invocation);
  auto process = testsupport::Process::Start(
      BOOTSTRAP_PATH, {},
      {"AWS_LAMBDA_RUNTIME_API=" + api.Address(), "ALERT_LEVEL=0",
       "WEBHOOK_KEY=outcome-key-0123456789", "HTTPS_PROXY=" + proxy.Url(),
       "SSL_CERT_FILE=" + (outcome.untrustedWebhook ? otherCa : ca).CertFile()});
  // The function may retry within the invocation; 60 s bounds its exchange.
  if (api.WaitForPosts(1, 90s)) ::kill(process.pid(), SIGKILL);
  return Lines(process.Wait(5s).err);
}

}  // namespace

int main() {
  const std::string finding = ReadFile(SOURCE_ROOT "/samples/ec2-bitcoin-dns.json");
  const std::string success = R"({"code":0,"msg":"success","data":{}})";
  const std::vector<Outcome> outcomes = {
      {.name = "sent", .answer = {.status = 200, .body = success}},
      {.name = "refused-status", .answer = {.status = 404, .body = "404 page not found"}},
      {.name = "refused-code",
       .answer = {.status = 200, .body = R"({"code":19024,"msg":"Key Words Not Found"})"}},
      {.name = "rate-limited-status", .answer = {.status = 429, .body = "{}"}},
      {.name = "rate-limited-code",
       .answer = {.status = 200, .body = R"({"code":11232,"msg":"frequency limited"})"}},
      {.name = "request-failed", .answer = {}, .untrustedWebhook = true},
      {.name = "undecodable", .answer = {}, .undecodable = true},
  };
  nlohmann::ordered_json lines = nlohmann::ordered_json::object();
  for (const Outcome& outcome : outcomes) lines[outcome.name] = LogLines(outcome, finding);
  std::cout << lines.dump(2) << "\n";
  return 0;
}
