// What the fault tests share on top of the bootstrap fixture: invocations
// that take each road through the function, the Runtime API addresses that
// appear in its messages, and the checks every faulty run must pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace faulttest {

using namespace std::chrono_literals;

// A finding that the threshold "1" lets through: its card is posted.
inline std::string DeliveredPayload() {
  return systemtest::SnsPayload(
      systemtest::Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8,)"
                          R"("resource":{"resourceType":"S3Bucket"})"));
}

// A message that does not decode: the handler returns an error, so the
// runtime client sends an error record.
inline std::string UndecodablePayload() {
  return systemtest::SnsPayload("not json");
}

inline testsupport::QueuedInvocation Invocation(std::string requestId, std::string payload) {
  testsupport::QueuedInvocation invocation;
  invocation.requestId = std::move(requestId);
  invocation.payload = std::move(payload);
  return invocation;
}

inline testsupport::ScriptedFault Fault(testsupport::ScriptedFault::Kind kind, int status = 0,
                                        std::chrono::milliseconds delay = 0ms) {
  testsupport::ScriptedFault fault;
  fault.kind = kind;
  fault.status = status;
  fault.delay = delay;
  return fault;
}

inline testsupport::ScriptedResponse FaultyAnswer(testsupport::WebhookFault fault) {
  testsupport::ScriptedResponse response;
  response.fault = fault;
  return response;
}

inline testsupport::ScriptedResponse RedirectTo(int status, std::string location) {
  return testsupport::ScriptedResponse{status, {{"Location", std::move(location)}}};
}

class FaultTest : public systemtest::BootstrapTest {
 protected:
  // The environment of Environment(alertLevel) with `key` as the only WEBHOOK_KEY.
  std::vector<std::string> EnvironmentWithKey(std::string_view key,
                                              std::string_view alertLevel = "1") const {
    std::vector<std::string> env = Environment(alertLevel);
    std::erase(env, std::string("WEBHOOK_KEY=") + kKey);
    env.push_back("WEBHOOK_KEY=" + std::string(key));
    return env;
  }

  std::string NextUrl() const {
    return "http://" + api_->Address() + "/2018-06-01/runtime/invocation/next";
  }
  std::string PostUrl(std::string_view requestId, std::string_view action) const {
    return "http://" + api_->Address() + "/2018-06-01/runtime/invocation/" +
           std::string(requestId) + "/" + std::string(action);
  }

  // Every run ends through the runtime client's loop: by itself, in time,
  // with status 1.
  static void ExpectLoopEnded(const testsupport::ProcessResult& result) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << "ended by a signal";
    EXPECT_EQ(result.exitCode, 1);
  }
};

}  // namespace faulttest
