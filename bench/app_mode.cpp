// The app bot's cards kept up to date, beside the webhook's: the CPU of a
// cold card (a fresh process: the tenant token, the findings table's
// conditional update refused, its read, claim and record, the card) and of
// a warm update (a process that has sent cards: the update recorded in the
// table by one conditional write, the card updated in place), against
// the fake open platform over TLS at open.feishu.cn and a stand-in for
// DynamoDB that answers at once. The webhook's cold card and warm delivery are measured in
// the same run, and each app figure's target is within 1.5× of its own.
//
//   bench_app BOOTSTRAP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "bench/scenarios.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_open_platform.h"
#include "tests/support/feishu_callback.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAppId[] = "cli_bench0123456789";
constexpr char kAppSecret[] = "benchAppSecret0123456789abcdef01";
constexpr char kTable[] = "findings";
constexpr double kTargetRatio = 1.5;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample's notification with the finding's ID and its `updatedAt`
// `minute` minutes into the day.
std::string Publication(const std::string& sample, const std::string& id, int minute) {
  nlohmann::json notification = nlohmann::json::parse(sample);
  nlohmann::json& sns = notification["Records"][0]["Sns"];
  nlohmann::json message = nlohmann::json::parse(sns["Message"].get<std::string>());
  char updatedAt[40];
  std::snprintf(updatedAt, sizeof updatedAt, "2024-04-23T%02d:%02d:00.000Z", minute / 60 % 24,
                minute % 60);
  message["detail"]["id"] = id;
  message["detail"]["updatedAt"] = updatedAt;
  message["detail"]["service"]["count"] = minute + 1;
  sns["Message"] = message.dump();
  return notification.dump();
}

// Reads from `fd` onto `text` until it holds `bytes` bytes; false at the
// connection's end.
bool ReadUpTo(int fd, std::string& text, std::size_t bytes) {
  char buffer[16 * 1024];
  while (text.size() < bytes) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// One HTTP/1.1 message with a Content-Length (or none, an empty body) off
// the front of `pending`, read from `fd` as needed; none at the end.
std::optional<std::string> NextMessage(int fd, std::string& pending) {
  std::size_t headEnd = pending.find("\r\n\r\n");
  while (headEnd == std::string::npos) {
    if (!ReadUpTo(fd, pending, pending.size() + 1)) return std::nullopt;
    headEnd = pending.find("\r\n\r\n");
  }
  std::size_t length = 0;
  std::string lower = pending.substr(0, headEnd);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 17));
  }
  const std::size_t end = headEnd + 4 + length;
  if (!ReadUpTo(fd, pending, end)) return std::nullopt;
  std::string message = pending.substr(0, end);
  pending.erase(0, end);
  return message;
}

// A stand-in for DynamoDB on plain HTTP that keeps its connections, as
// the service does, and answers at once: the findings table's items, held
// as their JSON, and the requests the function makes of it judged as the
// service judges them where the bench's runs meet them (a claim where
// there is no item, an update of an item that has a card, the card
// recorded). It checks no signature: what is measured is the function's
// side of the exchange.
class LocalDynamoDb {
 public:
  LocalDynamoDb() : server_([this](int fd) { Serve(fd); }, 64) {}

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  void Serve(int fd) {
    testsupport::SetNoDelay(fd);
    std::string pending;
    while (auto request = NextMessage(fd, pending)) {
      const std::size_t bodyAt = request->find("\r\n\r\n") + 4;
      const std::size_t targetAt = request->find("X-Amz-Target: DynamoDB_20120810.");
      const std::string operation =
          targetAt == std::string::npos
              ? ""
              : request->substr(targetAt + 32, request->find("\r\n", targetAt) - targetAt - 32);
      const auto [status, body] = Answer(operation, nlohmann::json::parse(request->substr(bodyAt)));
      const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                 " OK\r\nContent-Type: application/x-amz-json-1.0\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::pair<int, std::string> Answer(const std::string& operation, const nlohmann::json& request) {
    static const std::string kConditionFailed =
        R"({"__type":"com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException",)"
        R"("message":"The conditional request failed"})";
    std::lock_guard lock(mutex_);
    const std::string key =
        request.contains("Key") ? request["Key"]["finding"]["S"] : request["Item"]["finding"]["S"];
    nlohmann::json* item = items_.contains(key) ? &items_[key] : nullptr;
    if (operation == "GetItem") {
      return {200, item ? nlohmann::json{{"Item", *item}}.dump() : "{}"};
    }
    if (operation == "PutItem") {
      if (item) return {400, kConditionFailed};
      items_[key] = request["Item"];
      return {200, "{}"};
    }
    if (operation != "UpdateItem") return {400, R"({"__type":"UnknownOperationException"})"};
    const nlohmann::json& values = request["ExpressionAttributeValues"];
    const bool givingOld = request.contains("ReturnValues");
    if (givingOld && (!item || !item->contains("messageId"))) return {400, kConditionFailed};
    const nlohmann::json old = item ? *item : nlohmann::json::object();
    nlohmann::json& updated = items_[key];
    updated["finding"] = {{"S", key}};
    for (const auto& [placeholder, name] : {std::pair{":message", "messageId"},
                                            {":updatedAt", "shownUpdatedAt"},
                                            {":count", "shownCount"},
                                            {":severity", "shownSeverity"},
                                            {":mentioned", "mentioned"},
                                            {":sentAt", "sentAt"},
                                            {":claim", "claimedAt"},
                                            {":expiresAt", "expiresAt"},
                                            {":card", "card"},
                                            {":archivedBy", "archivedBy"},
                                            {":archivedAt", "archivedAt"}}) {
      if (values.contains(placeholder)) updated[name] = values[placeholder];
    }
    if (values.contains(":message")) updated.erase("claimedAt");
    return {200, givingOld ? nlohmann::json{{"Attributes", old}}.dump() : "{}"};
  }

  std::mutex mutex_;
  std::map<std::string, nlohmann::json> items_;
  testsupport::LoopbackServer server_;  // last: its threads use the items
};

// A stand-in for GuardDuty on plain HTTP (AWS_ENDPOINT_URL_GUARDDUTY takes
// 127.0.0.1 over http), answering every request at once as the service
// answers a finding archived; it checks no signature (the tests do).
class LocalGuardDuty {
 public:
  LocalGuardDuty() : server_([this](int fd) { Serve(fd); }, 16) {}

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  int Requests() const { return requests_.load(); }

 private:
  void Serve(int fd) {
    testsupport::SetNoDelay(fd);
    std::string pending;
    while (NextMessage(fd, pending)) {
      ++requests_;
      static const std::string kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::atomic<int> requests_{0};
  testsupport::LoopbackServer server_;  // last: its threads count the requests
};

// The app's keys for the callbacks, and who may act.
constexpr char kEncryptKey[] = "bench-encrypt-key-0123456789";
constexpr char kVerificationToken[] = "bench-verification-token-0123";
constexpr char kActor[] = "ou_bench0123456789abcdef0123456789";

// The Archive button's value on the card that names the finding `id`.
std::optional<nlohmann::json> ArchiveValue(const testsupport::FakeOpenPlatform& platform,
                                           const std::string& id) {
  for (const auto& [messageId, message] : platform.Messages()) {
    const nlohmann::json card = nlohmann::json::parse(message.content);
    for (const auto& element : card.value("elements", nlohmann::json::array())) {
      for (const auto& button : element.value("actions", nlohmann::json::array())) {
        if (button.contains("value") && button["value"].value("finding", "") == id &&
            button["value"].value("action", "") == "archive") {
          return nlohmann::json{{"value", button["value"]}, {"message", messageId}};
        }
      }
    }
  }
  return std::nullopt;
}

// A click on Archive by the actor, as card.action.trigger comes to the
// function's URL, encrypted and signed now.
std::string ArchiveClick(const nlohmann::json& archive, const std::string& nonce) {
  const nlohmann::json plain = {
      {"schema", "2.0"},
      {"header", {{"token", kVerificationToken}, {"event_type", "card.action.trigger"}}},
      {"event",
       {{"operator", {{"open_id", kActor}}},
        {"action", {{"value", archive["value"]}, {"tag", "button"}}},
        {"context",
         {{"open_message_id", archive["message"]}, {"open_chat_id", "oc_bench0123456789"}}}}}};
  testsupport::UrlRequest request;
  request.body = testsupport::EncryptedCallbackBody(plain.dump(), kEncryptKey);
  request.headers = testsupport::SignedHeaders(request.body, kEncryptKey,
                                               std::to_string(std::time(nullptr)), nonce);
  return testsupport::FunctionUrlEvent(request);
}

bench::Summary Of(const std::vector<double>& samples) {
  return bench::Summarize(samples);
}

bench::Row Versus(const std::string& figure, const bench::Unit& unit,
                  const std::vector<double>& app, const std::vector<double>& webhook,
                  const std::string& floorName) {
  const bench::Summary value = Of(app);
  const bench::Summary floor = Of(webhook);
  const double ratio = value.median / floor.median;
  return {.figure = figure,
          .unit = unit,
          .value = value,
          .floor = floor,
          .floorName = floorName,
          .ratio = std::nullopt,
          .target = "≤ 1.5× " + floorName,
          .pass = ratio <= kTargetRatio,
          .note = {}};
}

int Fail(const platform::Error& error) {
  std::cerr << "bench_app: " << error.kind << ": " << error.message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_app BOOTSTRAP\n";
    return 2;
  }
  const bool quick =
      std::getenv("BENCH_QUICK") != nullptr && std::string(std::getenv("BENCH_QUICK")) == "1";
  const int coldRuns = quick ? 3 : 10;
  const int warmInvocations = quick ? 200 : 2000;
  const int warmup = 20;

  auto rig = bench::MakeRig();
  if (!rig) return Fail(rig.error());
  testsupport::FakeOpenPlatform platform(*(*rig)->ca, "open.feishu.cn", kAppId, kAppSecret);
  testsupport::ConnectProxy appProxy(platform.Port());
  LocalDynamoDb dynamodb;

  const std::string sample = ReadFile(SOURCE_ROOT "/samples/ec2-bitcoin-dns.json");
  const bench::Subject webhook{.label = "webhook",
                               .program = argv[1],
                               .caFile = (*rig)->caAlone,
                               .root = {},
                               .extraEnv = {}};
  const bench::Subject app{
      .label = "app bot",
      .program = argv[1],
      .caFile = (*rig)->caAlone,
      .root = {},
      .extraEnv = {"WEBHOOK_KEY=", "HTTPS_PROXY=" + appProxy.Url(),
                   std::string("FEISHU_APP_ID=") + kAppId,
                   std::string("FEISHU_APP_SECRET=") + kAppSecret,
                   "FEISHU_CHAT_ID=oc_bench0123456789", std::string("FINDINGS_TABLE=") + kTable,
                   "AWS_ENDPOINT_URL_DYNAMODB=" + dynamodb.Endpoint(), "AWS_REGION=us-east-1",
                   "AWS_ACCESS_KEY_ID=AKIABENCH", "AWS_SECRET_ACCESS_KEY=bench"}};

  LocalGuardDuty guardDuty;
  bench::Subject acting = app;
  acting.label = "app bot with actions";
  for (const std::string& entry :
       {"ACTORS=" + std::string(kActor), std::string("FEISHU_ENCRYPT_KEY=") + kEncryptKey,
        std::string("FEISHU_VERIFICATION_TOKEN=") + kVerificationToken,
        "AWS_ENDPOINT_URL_GUARDDUTY=" + guardDuty.Endpoint()}) {
    acting.extraEnv.push_back(entry);
  }

  bench::Subject untabled = app;
  std::erase(untabled.extraEnv, std::string("FINDINGS_TABLE=") + kTable);
  untabled.label = "app bot without the table";

  std::vector<double> coldWebhook, coldApp, warmWebhook, warmApp, warmUntabled;
  for (int run = 0; run < coldRuns; ++run) {
    auto hooked = bench::ColdDelivery(**rig, webhook, Publication(sample, "cold-webhook", 0), 1);
    if (!hooked) return Fail(hooked.error());
    coldWebhook.push_back(hooked->cpuMs);
    const std::size_t before = platform.Messages().size();
    // A finding of its own each run: no item yet, so a claim and a first card.
    auto sent =
        bench::ColdDelivery(**rig, app, Publication(sample, "cold-" + std::to_string(run), 0), 0);
    if (!sent) return Fail(sent.error());
    if (platform.Messages().size() != before + 1) {
      return Fail({"BenchError", "the app bot's cold run sent no card"});
    }
    coldApp.push_back(sent->cpuMs);
  }

  // A card with its buttons posted by one process, its Archive clicked in
  // another, cold: the wall time from exec to the answer, which Feishu
  // waits 3 s for.
  std::vector<double> actionWall;
  for (int run = 0; run < coldRuns; ++run) {
    const std::string id = "action-" + std::to_string(run);
    auto posted = bench::ColdDelivery(**rig, acting, Publication(sample, id, 0), 0);
    if (!posted) return Fail(posted.error());
    const auto archive = ArchiveValue(platform, id);
    if (!archive) return Fail({"BenchError", "the card of " + id + " has no Archive button"});
    const int before = guardDuty.Requests();
    auto answered = bench::ColdDelivery(**rig, acting, ArchiveClick(*archive, "n-" + id), 0,
                                        R"({"statusCode":200,)");
    if (!answered) return Fail(answered.error());
    if (guardDuty.Requests() != before + 1) {
      return Fail({"BenchError", "the archive of " + id + " made no GuardDuty request"});
    }
    actionWall.push_back(answered->wallMs);
  }
  const int actionCards = coldRuns;

  const int runs = quick ? 1 : 3;
  for (int run = 0; run < runs; ++run) {
    const std::string delivered = Publication(sample, "warm-webhook", 0);
    auto hooked = bench::Warm(**rig, webhook, delivered, warmInvocations, warmup, true);
    if (!hooked) return Fail(hooked.error());
    warmWebhook.push_back(hooked->cpuUs);
    // One finding published again and again, each time newer: its first
    // card, then an update at every invocation.
    const std::string id = "warm-" + std::to_string(run);
    auto updated = bench::Warm(
        **rig, app, [&](int index) { return Publication(sample, id, index); }, warmInvocations,
        warmup, 0);
    if (!updated) return Fail(updated.error());
    warmApp.push_back(updated->cpuUs);
    auto sent =
        bench::Warm(**rig, untabled, [&](int) { return delivered; }, warmInvocations, warmup, 0);
    if (!sent) return Fail(sent.error());
    warmUntabled.push_back(sent->cpuUs);
  }
  int updates = 0;
  for (const auto& [messageId, message] : platform.Messages()) updates += message.updates;
  const int wantedUpdates = runs * (warmInvocations - 1);
  const std::size_t wantedCards = coldRuns + actionCards + runs * (1 + warmInvocations);
  if (platform.Messages().size() != wantedCards) {
    return Fail({"BenchError", "the app bot sent " + std::to_string(platform.Messages().size()) +
                                   " cards instead of " + std::to_string(wantedCards)});
  }
  if (updates != wantedUpdates) {
    return Fail({"BenchError", "the warm runs made " + std::to_string(updates) +
                                   " updates instead of " + std::to_string(wantedUpdates)});
  }

  bench::Report report{.title = "The app bot's cards kept up to date, beside the webhook's",
                       .rows = {},
                       .legend = {}};
  report.rows.push_back(Versus("Cold card CPU: app bot, token, table's read, claim and record",
                               {"ms", 2}, coldApp, coldWebhook, "webhook"));
  report.rows.push_back(
      Versus("Warm CPU per invocation: app bot's update in place, recorded in "
             "the table",
             {"µs", 0}, warmApp, warmWebhook, "webhook"));
  bench::Row untabledRow = Versus("Warm CPU per invocation: app bot's card without the table",
                                  {"µs", 0}, warmUntabled, warmWebhook, "webhook");
  untabledRow.target = {};
  untabledRow.pass = std::nullopt;
  report.rows.push_back(untabledRow);
  const bench::Summary action = Of(actionWall);
  report.rows.push_back({.figure = "Cold card action answered, wall: exec to the answer of an "
                                   "archive (verified, MAC, table read, GuardDuty, state, card)",
                         .unit = {"ms", 1},
                         .value = action,
                         .floor = std::nullopt,
                         .floorName = {},
                         .ratio = std::nullopt,
                         .target = "≤ 2300 ms (Feishu's 3 s less the answer's margin)",
                         .pass = action.max <= 2300,
                         .note = {}});
  report.legend = {
      "webhook: the webhook's cold card and warm delivery of the same finding, measured in the "
      "same run",
      "Cold runs: " + std::to_string(coldRuns) + " each; warm runs: " + std::to_string(runs) +
          " processes each serving " + std::to_string(warmInvocations) +
          " invocations, the first " + std::to_string(warmup) + " not counted",
      "DynamoDB is a stand-in on 127.0.0.1 over plain HTTP that keeps the connections and "
      "answers at once (the tests speak to moto's server); its CPU is not the function's",
      "GuardDuty is a stand-in on 127.0.0.1 over plain HTTP that answers at once: the card "
      "action's figure is the function's own part of the 3 s, GuardDuty's own time beside it"};
  bench::Print(report, std::cout);
  return 0;
}
