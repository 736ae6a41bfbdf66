// Prints the log lines that the built function writes for each outcome
// that the stack's metric filters count, as one JSON object: the outcome's
// name, then the lines of standard error of one cold start of bootstrap on
// a sample finding (or two, for the pacing of a second card), against a
// local Runtime API and a local webhook that answers the way named (after
// refusing the first post of a card that mentions everyone, or not; or a
// webhook that cannot be trusted, or a message that is no finding), of a
// batch of the buffer queue (three findings in a digest and a body that
// holds no notification), and of a replay of an empty queue of undelivered
// findings (a local SQS) or of none (no queue configured). The app bot's
// outcomes take the same card to a local open platform instead, its token
// first: with a findings table that refuses every request, and with one
// in moto's server (when this build has it) for a finding published again.
// A request to the function's URL that carries no signature is refused.
// The card actions' outcomes are a click on the app bot's card, published
// by one process (with its buttons: ACTORS and the table in moto's
// server) and clicked in another, against a local GuardDuty that takes
// the action or refuses it, by an allowed actor or another.
//
//   outcome_lines > lines.json
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/card_clicks.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_open_platform.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/feishu_callback.h"
#include "tests/support/loopback_http.h"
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
  enum { kFinding, kBatch, kReplay, kReplayWithoutQueue, kUnsignedCallback } request = kFinding;
  bool appBot = false;  // the card goes to the app bot's chat, its token fetched first
  // The app bot's findings table: none, one whose every request is
  // refused, or one in moto's server, where the second invocation is the
  // finding published again.
  enum { kNoTable, kRefusingTable, kMotoTable } table = kNoTable;
};

constexpr char kAppId[] = "cli_a1b2c3d4e5f60718";
constexpr char kChat[] = "oc_5ad11d72b830411d72b836c20";
constexpr char kDynamoDbHost[] = "dynamodb.us-east-1.amazonaws.com";
constexpr char kEncryptKey[] = "outcome-encrypt-key";

// A card action posted to the function's URL without the signature headers.
std::string UnsignedCallback() {
  testsupport::UrlRequest request;
  request.body = testsupport::EncryptedCallbackBody(
      R"({"schema":"2.0","header":{"event_type":"card.action.trigger","token":"outcome-token"}})",
      kEncryptKey);
  return testsupport::FunctionUrlEvent(request);
}

// The open platform's answer to the token's request.
testsupport::ScriptedResponse TokenAnswer() {
  return {.status = 200,
          .body = R"({"code":0,"msg":"ok","tenant_access_token":"t-outcome0123","expire":7200})"};
}

// moto's server on a free port, with the findings table made in it; none
// where this build has no moto.
struct MotoTable {
  std::optional<testsupport::Process> server;
  std::string endpoint;
};

MotoTable StartMotoTable() {
  MotoTable moto;
  if (std::string(MOTO_PYTHON).empty()) return moto;
  const testsupport::Listener free = testsupport::ListenOnLoopback(1);
  const std::string port = std::to_string(free.port);
  ::close(free.fd);
  const auto python = testsupport::InheritedEnvironment({"PATH", "HOME", "PYTHONPATH"});
  moto.server.emplace(
      testsupport::Process::Start(MOTO_PYTHON, {"-m", "moto.server", "-p", port}, python));
  moto.endpoint = "http://127.0.0.1:" + port;
  const std::string create =
      "import sys, time, boto3\n"
      "client = boto3.client('dynamodb', endpoint_url=sys.argv[1], region_name='us-east-1',\n"
      "                      aws_access_key_id='AKIAOUTCOME', aws_secret_access_key='x')\n"
      "for attempt in range(200):\n"
      "    try:\n"
      "        client.create_table(TableName='findings', BillingMode='PAY_PER_REQUEST',\n"
      "            AttributeDefinitions=[{'AttributeName': 'finding', 'AttributeType': 'S'}],\n"
      "            KeySchema=[{'AttributeName': 'finding', 'KeyType': 'HASH'}])\n"
      "        break\n"
      "    except Exception:\n"
      "        time.sleep(0.05)\n";
  (void)testsupport::Process::Start(MOTO_PYTHON, {"-c", create, moto.endpoint}, python).Wait(60s);
  return moto;
}

// The finding published again by GuardDuty: updated later, seen once more.
std::string PublishedAgain(const std::string& finding) {
  nlohmann::json event = nlohmann::json::parse(finding);
  nlohmann::json message =
      nlohmann::json::parse(std::string(event["Records"][0]["Sns"]["Message"]));
  message["detail"]["updatedAt"] = "2024-04-23T09:19:40.512Z";
  message["detail"]["service"]["eventLastSeen"] = "2024-04-23T09:18:57.000Z";
  message["detail"]["service"]["count"] = message["detail"]["service"]["count"].get<int>() + 1;
  event["Records"][0]["Sns"]["Message"] = message.dump();
  return event.dump();
}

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

// The lines of standard error of one process of bootstrap, with `env`,
// that takes the `count` invocations queued in `api`.
std::vector<std::string> ProcessLines(testsupport::FakeRuntimeApi& api, int count,
                                      std::vector<std::string> env) {
  env.push_back("AWS_LAMBDA_RUNTIME_API=" + api.Address());
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, env);
  // 60 s bounds the exchange.
  if (api.WaitForPosts(count, 90s)) ::kill(process.pid(), SIGKILL);
  return Lines(process.Wait(5s).err);
}

std::vector<std::string> LogLines(const Outcome& outcome, const std::string& finding) {
  testsupport::TestCa ca;
  testsupport::TestCa otherCa;
  testsupport::TlsWebhook webhook{ca.IssueServer("open.feishu.cn")};
  testsupport::ConnectProxy proxy{webhook.Port()};
  webhook.SetDefaultResponse(outcome.answer);
  std::vector<testsupport::ScriptedResponse> script;
  if (outcome.appBot) script.push_back(TokenAnswer());
  if (outcome.refusedMention) script.push_back(*outcome.refusedMention);
  webhook.SetScript(script);
  testsupport::TlsWebhook sqs{ca.IssueServer(testsupport::kSqsHost)};
  sqs.SetDefaultResponse(testsupport::ReceiveAnswer({}));
  proxy.Route(testsupport::kSqsHost, sqs.Port());
  testsupport::TlsWebhook dynamodb{ca.IssueServer(kDynamoDbHost)};
  dynamodb.SetDefaultResponse(
      {.status = 500,
       .body = R"({"__type":"com.amazonaws.dynamodb.v20120810#InternalServerError"})"});
  proxy.Route(kDynamoDbHost, dynamodb.Port());
  const MotoTable moto = outcome.table == Outcome::kMotoTable ? StartMotoTable() : MotoTable{};
  testsupport::FakeRuntimeApi api;
  std::vector<std::string> env = {
      "ALERT_LEVEL=0", "HTTPS_PROXY=" + proxy.Url(),
      "SSL_CERT_FILE=" + (outcome.untrustedWebhook ? otherCa : ca).CertFile(),
      "WEBHOOK_RATE_LIMIT=" + outcome.rateLimit};
  if (outcome.appBot) {
    env.insert(env.end(), {std::string("FEISHU_APP_ID=") + kAppId,
                           std::string("FEISHU_APP_SECRET=outcome-app-secret"),
                           std::string("FEISHU_CHAT_ID=") + kChat});
  } else {
    env.push_back("WEBHOOK_KEY=outcome-key-0123456789");
  }
  if (outcome.table != Outcome::kNoTable) env.push_back("FINDINGS_TABLE=findings");
  if (outcome.request == Outcome::kUnsignedCallback) {
    env.insert(env.end(), {std::string("FEISHU_ENCRYPT_KEY=") + kEncryptKey,
                           std::string("FEISHU_VERIFICATION_TOKEN=outcome-token")});
  }
  if (!moto.endpoint.empty()) env.push_back("AWS_ENDPOINT_URL_DYNAMODB=" + moto.endpoint);
  if (outcome.request == Outcome::kBatch) env.push_back("STORM_DIGEST=2");
  if (outcome.refusedMention) env.insert(env.end(), {"MENTION=all", "MENTION_LEVEL=0"});
  if (outcome.request == Outcome::kReplay || outcome.table != Outcome::kNoTable) {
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
    if (outcome.table == Outcome::kMotoTable && i > 0) invocation.payload = PublishedAgain(finding);
    if (outcome.request == Outcome::kBatch) invocation.payload = Batch(finding);
    if (outcome.request == Outcome::kReplay || outcome.request == Outcome::kReplayWithoutQueue) {
      invocation.payload = R"({"replay":"undelivered"})";
    }
    if (outcome.request == Outcome::kUnsignedCallback) invocation.payload = UnsignedCallback();
    if (outcome.deadline > 0s) invocation.deadlineMs = DeadlineIn(outcome.deadline);
    api.Queue(invocation);
  }
  if (outcome.table == Outcome::kMotoTable && moto.endpoint.empty()) return {};
  return ProcessLines(api, outcome.invocations, env);
}

// A click on the card's Archive: taken by GuardDuty, refused by it, or by
// someone who may not act.
enum class Click { kTaken, kFailed, kByAnother };

constexpr char kActor[] = "ou_7d8a6e6df7621556ce0d21922b676706";

// The lines of the process that answers the click; none where this build
// has no moto. The card is published by a process before it, whose lines
// are left out (or given, where it sent no card with buttons).
std::vector<std::string> CardActionLines(Click click, const std::string& finding) {
  constexpr char kAppSecret[] = "outcome-app-secret";
  constexpr char kGuardDutyHost[] = "guardduty.us-east-1.amazonaws.com";
  testsupport::TestCa ca;
  testsupport::FakeOpenPlatform platform(ca, "open.feishu.cn", kAppId, kAppSecret);
  testsupport::ConnectProxy proxy{platform.Port()};
  testsupport::TlsWebhook guardDuty{ca.IssueServer(kGuardDutyHost)};
  guardDuty.SetDefaultResponse(
      click == Click::kFailed
          ? testsupport::ScriptedResponse{.status = 403,
                                          .headers = {{"Content-Type", "application/json"},
                                                      {"x-amzn-ErrorType",
                                                       "AccessDeniedException"}},
                                          .body = R"({"__type":"AccessDeniedException",)"
                                                  R"("message":"refused for the outcome"})"}
          : testsupport::ScriptedResponse{
                .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  proxy.Route(kGuardDutyHost, guardDuty.Port());
  const MotoTable moto = StartMotoTable();
  if (moto.endpoint.empty()) return {};
  const std::vector<std::string> env = {"ALERT_LEVEL=0",
                                        "HTTPS_PROXY=" + proxy.Url(),
                                        "SSL_CERT_FILE=" + ca.CertFile(),
                                        std::string("FEISHU_APP_ID=") + kAppId,
                                        std::string("FEISHU_APP_SECRET=") + kAppSecret,
                                        std::string("FEISHU_CHAT_ID=") + kChat,
                                        "FINDINGS_TABLE=findings",
                                        "AWS_ENDPOINT_URL_DYNAMODB=" + moto.endpoint,
                                        "AWS_REGION=us-east-1",
                                        "AWS_ACCESS_KEY_ID=AKIAOUTCOMELINES",
                                        "AWS_SECRET_ACCESS_KEY=outcome-lines-secret",
                                        std::string("FEISHU_ENCRYPT_KEY=") + kEncryptKey,
                                        "FEISHU_VERIFICATION_TOKEN=outcome-token",
                                        std::string("ACTORS=") + kActor};
  std::vector<std::string> published;
  {
    testsupport::FakeRuntimeApi api;
    api.Queue({.payload = finding});
    published = ProcessLines(api, 1, env);
  }
  const auto messages = platform.Messages();
  if (messages.empty()) return published;
  const auto& [messageId, message] = *messages.begin();
  const auto values = testsupport::ButtonValues(message.content);
  if (!values.contains("archive")) return published;
  testsupport::FakeRuntimeApi api;
  api.Queue({.payload = testsupport::FunctionUrlEvent(testsupport::Click(
                 {.appId = kAppId,
                  .chatId = kChat,
                  .verificationToken = "outcome-token",
                  .encryptKey = kEncryptKey},
                 values.at("archive"),
                 click == Click::kByAnother ? "ou_0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e" : kActor,
                 messageId, "n-outcome"))});
  return ProcessLines(api, 1, env);
}

}  // namespace

int main() {
  const std::string finding = ReadFile(SOURCE_ROOT "/samples/ec2-bitcoin-dns.json");
  const std::string success = R"({"code":0,"msg":"success","data":{}})";
  const std::string sent =
      R"({"code":0,"msg":"success","data":{"message_id":"om_outcome1","chat_id":")" +
      std::string(kChat) + R"(","msg_type":"interactive"}})";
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
      {.name = "app-sent", .answer = {.status = 200, .body = sent}, .appBot = true},
      // The bot is not in the group: every card is refused so.
      // A group that forbids mentioning everyone refuses the card by a
      // code of what it says.
      {.name = "app-mention-refused",
       .answer = {.status = 200, .body = sent},
       .refusedMention =
           testsupport::ScriptedResponse{
               .status = 400, .body = R"({"code":230099,"msg":"Failed to create card content"})"},
       .appBot = true},
      {.name = "app-refused",
       .answer = {.status = 400,
                  .body = R"({"code":230002,"msg":"The bot can not be outside the group."})"},
       .appBot = true},
      {.name = "app-rate-limited",
       .answer = {.status = 429,
                  .body = R"({"code":99991400,"msg":"request trigger frequency limit"})"},
       .appBot = true},
      {.name = "app-rate-limited-code",
       .answer = {.status = 400,
                  .body =
                      R"({"code":230020,"msg":"This operation triggers the frequency limit."})"},
       .appBot = true},
      {.name = "app-request-failed", .answer = {}, .untrustedWebhook = true, .appBot = true},
      {.name = "app-batch-rate-limited",
       .answer = {.status = 429,
                  .body = R"({"code":99991400,"msg":"request trigger frequency limit"})"},
       .request = Outcome::kBatch,
       .appBot = true},
      {.name = "app-store-failed",
       .answer = {.status = 200, .body = sent},
       .deadline = 0s,
       .appBot = true,
       .table = Outcome::kRefusingTable},
      {.name = "app-card-updated",
       .answer = {.status = 200, .body = sent},
       .invocations = 2,
       .deadline = 0s,
       .appBot = true,
       .table = Outcome::kMotoTable},
      {.name = "callback-refused",
       .answer = {},
       .deadline = 0s,
       .request = Outcome::kUnsignedCallback,
       .appBot = true},
  };
  nlohmann::ordered_json lines = nlohmann::ordered_json::object();
  for (const Outcome& outcome : outcomes) lines[outcome.name] = LogLines(outcome, finding);
  lines["card-action-taken"] = CardActionLines(Click::kTaken, finding);
  lines["card-action-failed"] = CardActionLines(Click::kFailed, finding);
  lines["card-action-refused"] = CardActionLines(Click::kByAnother, finding);
  std::cout << lines.dump(2) << "\n";
  return 0;
}
