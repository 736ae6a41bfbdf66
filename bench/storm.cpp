// A storm of findings, in real time: 120 High findings handed one after
// another to one process of the function, as Lambda hands a burst to a
// function with one reserved process, against a local webhook that admits
// what a custom bot admits (5 cards in any second, 100 in any minute) and
// refuses the rest with Feishu's code 11232. The function runs with its
// default limits; a second storm meets a webhook whose first 5 answers are
// refusals (another sender used the bot). A third storm hands 500 findings
// to one process as the stack's queue does, in SQS events of the mapping's
// batch of 10, with digests from 5 findings of a batch. All run at once,
// each against services of its own, and print one table.
//
//   bench_storm BOOTSTRAP
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/lambda_root.h"
#include "tests/support/process.h"
#include "tests/support/queued_events.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFindings = 120;
// The queue's storm: GuardDuty's sample findings are one of every type,
// several hundred, published within seconds.
constexpr int kQueuedFindings = 500;
constexpr int kMappingBatch = 10;               // the stack's BatchSize
constexpr std::string_view kStormDigest = "5";  // the stack's StormDigest
constexpr double kQueuedStormTargetS = 15;
// The stack's function timeout: each invocation's deadline from its hand-out.
constexpr std::chrono::seconds kFunctionTimeout{180};
const std::vector<testsupport::RateLimit> kBotLimits = {{5, 1000ms}, {100, 60'000ms}};
const testsupport::ScriptedResponse kFrequencyLimited{
    .body = R"({"code":11232,"msg":"frequency limited psm[lark.oapi.robot]"})"};

struct Storm {
  std::string name;
  int refusedFirst = 0;  // answers refused before the bot's limits apply
  int batch = 0;         // messages per SQS event; 0: one SNS event per finding
  // Results.
  int findings = 0;   // findings the chat showed
  int delivered = 0;  // cards
  int refused = 0;
  int failed = 0;
  double elapsedS = 0;  // first post to last, as the webhook received them
  std::string error{};
};

std::string HighFindingMessage() {
  return R"({"version":"0","id":"storm","detail-type":"GuardDuty Finding","source":"aws.guardduty",)"
         R"("account":"123456789012","time":"2024-04-23T03:19:40Z","region":"us-east-1",)"
         R"("resources":[],"detail":{"type":"UnauthorizedAccess:EC2/SSHBruteForce","severity":8,)"
         R"("description":"A brute force attack","resource":{"resourceType":"Instance",)"
         R"("instanceDetails":{"instanceId":"i-0abc","launchTime":"2024-04-23T03:00:00Z"}}}})";
}

std::string HighFinding() {
  std::string escaped;
  for (const char c : HighFindingMessage()) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"Records":[{"Sns":{"Message":")" + escaped + R"("}}]})";
}

// The findings as the stack's queue hands them over: events of `batch`
// messages each.
std::vector<std::string> QueuedBatches(int findings, int batch) {
  const std::string body = testsupport::QueuedNotificationBody(HighFindingMessage());
  std::vector<std::string> payloads;
  for (int first = 0; first < findings; first += batch) {
    const int size = std::min(batch, findings - first);
    std::vector<std::string> ids;
    for (int i = first; i < first + size; ++i) ids.push_back("finding-" + std::to_string(i));
    payloads.push_back(
        testsupport::SqsPayload(std::vector<std::string>(std::size_t(size), body), ids));
  }
  return payloads;
}

// Entries of a digest, or 1 for a card of its own: each a text element.
int FindingsOn(const std::string& card) {
  int texts = 0;
  for (std::size_t at = card.find("lark_md"); at != std::string::npos;
       at = card.find("lark_md", at + 1)) {
    ++texts;
  }
  return texts;
}

// Debian's bundle with the test CA appended, as a real host trusts.
std::string FullBundleFile(const testsupport::TestCa& ca) {
  const std::string path = ca.Dir() + "/full-bundle.pem";
  std::ofstream(path, std::ios::binary) << testsupport::FullBundle(ca.CertFile());
  return path;
}

// The least time from the first post to the last that the limits allow:
// each post as early as every window lets it go.
double LowestElapsedS(int posts, const std::vector<testsupport::RateLimit>& limits) {
  std::vector<double> at;
  for (int k = 0; k < posts; ++k) {
    double earliest = 0;
    for (const auto& limit : limits) {
      if (k >= limit.count) {
        earliest = std::max(earliest, at[k - limit.count] + limit.span.count() / 1000.0);
      }
    }
    at.push_back(earliest);
  }
  return at.back() - at.front();
}

void Run(const std::string& bootstrap, Storm& storm) {
  testsupport::TestCa ca;
  testsupport::TlsWebhook webhook{ca.IssueServer("open.feishu.cn"), 4};
  testsupport::ConnectProxy proxy{webhook.Port()};
  webhook.SetScript(std::vector<testsupport::ScriptedResponse>(
      static_cast<std::size_t>(storm.refusedFirst), kFrequencyLimited));
  webhook.SetRateLimits(kBotLimits, kFrequencyLimited);
  webhook.SetDefaultResponse({.body = R"({"code":0,"msg":"success","data":{}})"});

  testsupport::FakeRuntimeApi api;
  const std::vector<std::string> payloads =
      storm.batch > 0 ? QueuedBatches(kQueuedFindings, storm.batch)
                      : std::vector<std::string>(kFindings, HighFinding());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    testsupport::QueuedInvocation invocation;
    invocation.requestId = "storm-" + std::to_string(i);
    invocation.payload = payloads[i];
    invocation.timeout = kFunctionTimeout;
    api.Queue(invocation);
  }
  api.EndAfterQueue();
  auto process = testsupport::Process::Start(
      bootstrap, {},
      {"AWS_LAMBDA_RUNTIME_API=" + api.Address(), "ALERT_LEVEL=4", "WEBHOOK_KEY=storm-key-0123",
       "HTTPS_PROXY=" + proxy.Url(), "SSL_CERT_FILE=" + FullBundleFile(ca), "TZ=:UTC",
       "STORM_DIGEST=" + std::string(storm.batch > 0 ? kStormDigest : "")});
  auto result = process.Wait(std::chrono::seconds(600));
  if (result.timedOut) storm.error = "the process did not end within 600 s";

  // A batch that names a message failed it as much as a failed invocation.
  const std::string allDelivered = storm.batch > 0 ? R"({"batchItemFailures":[]})" : "null";
  for (const auto& post : api.Posts()) {
    if (post.operation != testsupport::Operation::Response || post.body != allDelivered) {
      ++storm.failed;
    }
  }
  const auto requests = webhook.Requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const bool refused = requests[i].refusedForRate || i < std::size_t(storm.refusedFirst);
    (refused ? storm.refused : storm.delivered) += 1;
    if (!refused) storm.findings += FindingsOn(requests[i].body);
  }
  if (!requests.empty()) {
    storm.elapsedS =
        std::chrono::duration<double>(requests.back().at - requests.front().at).count();
  }
  if (api.Posts().size() != payloads.size() && storm.error.empty()) {
    storm.error = "only " + std::to_string(api.Posts().size()) + " invocations ended";
  }
}

bench::Summary Once(double value) {
  return {value, value, value};
}

bench::Row Figure(std::string figure, bench::Unit unit, double value, std::string target,
                  std::optional<bool> pass) {
  bench::Row row;
  row.figure = std::move(figure);
  row.unit = unit;
  row.value = Once(value);
  row.target = std::move(target);
  row.pass = pass;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_storm BOOTSTRAP\n";
    return 2;
  }
  const std::string bootstrap = argv[1];
  std::vector<Storm> storms = {
      {.name = "default limits"},
      {.name = "default limits, first 5 answers refused", .refusedFirst = 5},
      {.name = "500 in SQS batches of 10, digests from 5", .batch = kMappingBatch}};
  std::cerr << "bench_storm: two storms of " << kFindings << " findings and one of "
            << kQueuedFindings << " in real time, about two minutes...\n";
  std::vector<std::thread> threads;
  for (auto& storm : storms) threads.emplace_back([&] { Run(bootstrap, storm); });
  for (auto& thread : threads) thread.join();

  const double lowest = LowestElapsedS(kFindings, kBotLimits);
  bench::Report report;
  report.title =
      "Storm: High findings through one process of build/bootstrap, webhook "
      "admitting 5 in 1 s and 100 in 60 s";
  bool allPassed = true;
  for (const Storm& storm : storms) {
    if (!storm.error.empty())
      std::cerr << "bench_storm: " << storm.name << ": " << storm.error << "\n";
    const int findings = storm.batch > 0 ? kQueuedFindings : kFindings;
    const bool clean = storm.error.empty() && storm.findings == findings && storm.failed == 0;
    const bool paced = storm.refusedFirst > 0 || storm.refused == 0;
    const std::string label = " (" + storm.name + ")";
    const bool refusals = storm.refusedFirst > 0;
    if (storm.batch > 0) {
      report.rows.push_back(Figure("Findings in the chat" + label, {"", 0}, storm.findings,
                                   std::to_string(findings), storm.findings == findings));
      report.rows.push_back(Figure("Cards delivered" + label, {"", 0}, storm.delivered, "", {}));
    } else {
      report.rows.push_back(Figure("Cards delivered" + label, {"", 0}, storm.delivered,
                                   std::to_string(findings), storm.delivered == findings));
    }
    report.rows.push_back(Figure("Posts refused for rate" + label, {"", 0}, storm.refused,
                                 refusals ? "" : "0",
                                 refusals ? std::nullopt : std::optional(paced)));
    report.rows.push_back(
        Figure("Invocations failed" + label, {"", 0}, storm.failed, "0", storm.failed == 0));
    bench::Row elapsed;
    if (storm.batch > 0) {
      elapsed = Figure("Elapsed, first post to last" + label, {"s", 1}, storm.elapsedS, "≤ 15 s",
                       storm.elapsedS <= kQueuedStormTargetS);
    } else {
      elapsed = Figure("Elapsed, first post to last" + label, {"s", 1}, storm.elapsedS,
                       refusals ? "" : "≤ L + 5 s",
                       refusals ? std::nullopt : std::optional(storm.elapsedS <= lowest + 5));
      elapsed.floor = Once(lowest);
      elapsed.floorName = "L";
    }
    report.rows.push_back(elapsed);
    allPassed = allPassed && clean && paced && elapsed.pass.value_or(true);
  }
  report.legend = {
      "L: the least time from the first post to the last that the bot's limits allow, every "
      "post as early as its windows let it go (exchanges taking no time).",
      "Each invocation's deadline is 180 s (the stack's timeout) from its hand-out; the refusals "
      "are 200 answers with code 11232, as Feishu gives them.",
      "The queue's storm: 500 findings in SQS events of 10 messages each (the mapping's batch), "
      "STORM_DIGEST=5; an invocation fails if its answer names any message; findings in the "
      "chat are the entries of the cards delivered.",
  };
  bench::Print(report, std::cout);
  return allPassed ? 0 : 1;
}
