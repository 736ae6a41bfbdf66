// The sanitized function over thousands of invocations in one process, of
// every kind it meets: delivered cards (the webhook answering 200 or 500),
// findings below the threshold, messages that do not decode, payloads and
// client contexts that never reach the handler. LeakSanitizer checks the
// process when the Runtime API ends the run: anything kept across
// invocations that is never freed shows up there, and fails the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::Operation;
using testsupport::QueuedInvocation;

// LeakSanitizer's own exit status is 1, like the function's ordinary end:
// a distinct one tells a leak apart.
constexpr int kLeakExit = 23;
const std::string kSanitizerOptions = "ASAN_OPTIONS=detect_leaks=1:exitcode=23";
const std::string kUndefinedOptions = "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1";

void ExpectNoSanitizerReport(const testsupport::ProcessResult& result) {
  EXPECT_THAT(result.err, Not(HasSubstr("LeakSanitizer")));
  EXPECT_THAT(result.err, Not(HasSubstr("AddressSanitizer")));
  EXPECT_THAT(result.err, Not(HasSubstr("runtime error:")));
}

TEST(LeakCheck, LeakFailsTheRunWithItsOwnStatus) {
  auto process = testsupport::Process::Start(LEAKING_PROBE, {}, {kSanitizerOptions});
  auto result = process.Wait(std::chrono::seconds(30));
  EXPECT_EQ(result.exitCode, kLeakExit);
  EXPECT_THAT(result.err, HasSubstr("ERROR: LeakSanitizer: detected memory leaks"));
}

// One invocation of each kind; `kind` cycles through them.
enum class Kind {
  DeliveredInstance,
  DeliveredBucket,
  Dropped,
  Undecodable,
  BadPayload,
  BadContext
};
constexpr int kKinds = 6;

const std::string kInstance = Finding(
    R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8,"description":"Port probe",)"
    R"("service":{"action":{"actionType":"PORT_PROBE"}},"resource":{"resourceType":"Instance",)"
    R"("instanceDetails":{"instanceId":"i-0abc","launchTime":1713842380999,"tags":[{"k":"v"}]}})");
const std::string kBucket = Finding(
    R"("type":"Policy:S3/BucketPublic","severity":5.5,"resource":{"resourceType":"S3Bucket"})");
const std::string kLow =
    Finding(R"("type":"Low","severity":2,"resource":{"resourceType":"S3Bucket"})");

QueuedInvocation InvocationOf(Kind kind, int index) {
  QueuedInvocation invocation;
  invocation.requestId = "soak-" + std::to_string(index);
  const bool odd = index % 2 == 1;
  switch (kind) {
    case Kind::DeliveredInstance:
      invocation.payload = SnsPayload(kInstance);
      invocation.clientContext = R"({"client":{"app_title":"t"},"env":{"a":"1"},"custom":{}})";
      invocation.cognitoIdentity = R"({"cognitoIdentityId":"id","cognitoIdentityPoolId":"p"})";
      break;
    case Kind::DeliveredBucket:
      invocation.payload = SnsPayload(kBucket);
      break;
    case Kind::Dropped:
      invocation.payload = SnsPayload(kLow);
      break;
    case Kind::Undecodable:
      invocation.payload = SnsPayload(odd ? "not json" : R"({"version":0,"detail":{}})");
      break;
    case Kind::BadPayload:
      invocation.payload = odd ? R"({"Records":"x"})"
                               : R"({"Records":[{"Sns":{"Timestamp":"noon","Message":"{}"}}]})";
      break;
    case Kind::BadContext:
      invocation.payload = SnsPayload(kBucket);
      invocation.clientContext = R"({"client":[1,2]})";
      break;
  }
  return invocation;
}

class LeakSoak : public BootstrapTest {};

TEST_F(LeakSoak, ThousandsOfMixedInvocationsLeakNothing) {
  constexpr int kInvocations = 2000;
  int delivered = 0, succeeded = 0, failed = 0;
  std::vector<testsupport::ScriptedResponse> answers;
  for (int i = 0; i < kInvocations; ++i) {
    const Kind kind = static_cast<Kind>(i % kKinds);
    api_->Queue(InvocationOf(kind, i));
    bool refused = false;
    if (kind == Kind::DeliveredInstance || kind == Kind::DeliveredBucket) {
      ++delivered;
      // Every seventh card is refused, which fails its invocation.
      refused = delivered % 7 == 0;
      answers.push_back({.status = refused ? 500 : 200, .body = "{}"});
    }
    const bool success = !refused && (kind == Kind::DeliveredInstance ||
                                      kind == Kind::DeliveredBucket || kind == Kind::Dropped);
    (success ? succeeded : failed)++;
  }
  webhook_->SetScript(answers);
  api_->EndAfterQueue();

  const auto started = std::chrono::steady_clock::now();
  auto process = testsupport::Process::Start(
      BOOTSTRAP_PATH, {},
      // Windows wide enough never to wait, so that the record of posts is
      // kept and pruned all along without slowing the run.
      Environment("5", {kSanitizerOptions, kUndefinedOptions, "WEBHOOK_RATE_LIMIT=100000/1"}));
  auto result = process.Wait(std::chrono::seconds(240));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d invocations in %.1f s (%.2f ms each)\n", kInvocations, seconds,
              1000 * seconds / kInvocations);

  ASSERT_FALSE(result.timedOut);
  ExpectNoSanitizerReport(result);
  EXPECT_EQ(result.exitCode, 1) << result.err.substr(
      result.err.size() > 4000 ? result.err.size() - 4000 : 0);
  EXPECT_THAT(result.err, testing::EndsWith("got unexpected status code: 500\n"));

  int responses = 0, errors = 0;
  for (const auto& post : api_->Posts()) {
    (post.operation == Operation::Response ? responses : errors)++;
  }
  EXPECT_EQ(responses, succeeded);
  EXPECT_EQ(errors, failed);
  EXPECT_EQ(static_cast<int>(webhook_->Requests().size()), delivered);
}

}  // namespace
}  // namespace systemtest
