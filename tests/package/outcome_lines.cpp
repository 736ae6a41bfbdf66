// Prints the log lines that the built function writes for each outcome
// that the stack's metric filters count, as one JSON object: the outcome's
// name, then the lines of standard error of one cold start of bootstrap on
// a sample finding (or two, for the pacing of a second card), against a
// local Runtime API and a local webhook that answers the way named (after
// refusing the first post of a card that mentions everyone, or not; or a
// webhook that cannot be trusted, or a message that is no finding), of a
// batch of the buffer queue (three findings in a digest and a body that
// holds no notification), and of a replay of an empty queue of undelivered
// findings (a local SQS) or of none (no queue configured).
//
//   outcome_lines > lines.json
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/process.h"
#include "tests/support/queued_events.h"
#include "tests/support/sqs_answers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  const char* name;
  testsupport::ScriptedResponse answer;
  bool untrustedWebhook = false;  // the webhook's certificate is from another CA
  bool undecodable = false;       // the SNS message is not a finding
  int invocations = 1;            // of the same finding, by one process
  std::string rateLimit = "";     // WEBHOOK_RATE_LIMIT
  // The card mentions everyone, and the webhook gives this answer before
  // the one named.
  std::optional<testsupport::ScriptedResponse> refusedMention{};
  // The invocations' deadline from now: 2 s leaves no room to wait 1 s and
  // post a refused card again. Zero: far away.
  std::chrono::seconds deadline{2};
  enum { kFinding, kBatch, kReplay, kReplayWithoutQueue } request = kFinding;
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

// A batch of the buffer queue: three messages of the finding, which
// STORM_DIGEST=2 puts in one digest, and one that holds no notification.
std::string Batch(const std::string& finding) {
  nlohmann::json event = nlohmann::json::parse(finding);
  const std::string message = event["Records"][0]["Sns"]["Message"];
  const std::string body = testsupport::QueuedNotificationBody(message);
  return testsupport::SqsPayload({body, body, body, "not a notification"});
}

std::string DeadlineIn(std::chrono::seconds left) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now + left).count());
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
  if (outcome.refusedMention) webhook.SetScript({*outcome.refusedMention});
  testsupport::TlsWebhook sqs{ca.IssueServer(testsupport::kSqsHost)};
  sqs.SetDefaultResponse(testsupport::ReceiveAnswer({}));
  proxy.Route(testsupport::kSqsHost, sqs.Port());
  testsupport::FakeRuntimeApi api;
  std::vector<std::string> env = {
      "AWS_LAMBDA_RUNTIME_API=" + api.Address(),
      "ALERT_LEVEL=0",
      "WEBHOOK_KEY=outcome-key-0123456789",
      "HTTPS_PROXY=" + proxy.Url(),
      "SSL_CERT_FILE=" + (outcome.untrustedWebhook ? otherCa : ca).CertFile(),
      "WEBHOOK_RATE_LIMIT=" + outcome.rateLimit};
  if (outcome.request == Outcome::kBatch) env.push_back("STORM_DIGEST=2");
  if (outcome.refusedMention) env.insert(env.end(), {"MENTION=all", "MENTION_LEVEL=0"});
  if (outcome.request == Outcome::kReplay) {
    for (std::string entry :
         {std::string("UNDELIVERED_QUEUE_URL=") + testsupport::kQueueUrl,
          std::string("AWS_REGION=us-east-1"), std::string("AWS_ACCESS_KEY_ID=AKIAOUTCOMELINES"),
          std::string("AWS_SECRET_ACCESS_KEY=outcome-lines-secret")}) {
      env.push_back(entry);
    }
  }

  for (int i = 0; i < outcome.invocations; ++i) {
    testsupport::QueuedInvocation invocation;
    invocation.payload = outcome.undecodable ? NotAFinding() : finding;
    if (outcome.request == Outcome::kBatch) invocation.payload = Batch(finding);
    if (outcome.request == Outcome::kReplay || outcome.request == Outcome::kReplayWithoutQueue) {
      invocation.payload = R"({"replay":"undelivered"})";
    }
    if (outcome.deadline > 0s) invocation.deadlineMs = DeadlineIn(outcome.deadline);
    api.Queue(invocation);
  }
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, env);
  // 60 s bounds the exchange.
  if (api.WaitForPosts(outcome.invocations, 90s)) ::kill(process.pid(), SIGKILL);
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
      {.name = "mention-refused",
       .answer = {.status = 200, .body = success},
       .refusedMention =
           testsupport::ScriptedResponse{.status = 200,
                                         .body = R"({"code":19024,"msg":"Key Words Not Found"})"}},
      // The second card waits 2 s for the window.
      {.name = "paced",
       .answer = {.status = 200, .body = success},
       .invocations = 2,
       .rateLimit = "1/2",
       .deadline = 0s},
      // The second card would wait 120 s: no room before a deadline 90 s away.
      {.name = "deferred",
       .answer = {.status = 200, .body = success},
       .invocations = 2,
       .rateLimit = "1/120",
       .deadline = 90s},
      {.name = "batch", .answer = {.status = 200, .body = success}, .request = Outcome::kBatch},
      {.name = "batch-refused",
       .answer = {.status = 200, .body = R"({"code":19024,"msg":"Key Words Not Found"})"},
       .request = Outcome::kBatch},
      {.name = "batch-rate-limited",
       .answer = {.status = 429, .body = "{}"},
       .request = Outcome::kBatch},
      {.name = "batch-request-failed",
       .answer = {},
       .untrustedWebhook = true,
       .request = Outcome::kBatch},
      {.name = "replay-ended", .answer = {}, .deadline = 0s, .request = Outcome::kReplay},
      {.name = "replay-stopped",
       .answer = {},
       .deadline = 0s,
       .request = Outcome::kReplayWithoutQueue},
  };
  nlohmann::ordered_json lines = nlohmann::ordered_json::object();
  for (const Outcome& outcome : outcomes) lines[outcome.name] = LogLines(outcome, finding);
  std::cout << lines.dump(2) << "\n";
  return 0;
}
