// Runs the built `bootstrap` against a local Runtime API, and a local TLS
// webhook for open.feishu.cn reached through a CONNECT proxy.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/process.h"
#include "tests/support/queued_events.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace systemtest {

// An SNS notification whose first record carries `message`.
std::string SnsPayload(std::string_view message);

using testsupport::QueuedNotificationBody;
using testsupport::SqsPayload;

// A finding event with the given detail members (a JSON object's inside).
std::string Finding(std::string_view detailMembers);

// Lambda-Runtime-Deadline-Ms for a deadline `left` from now.
std::string DeadlineIn(std::chrono::milliseconds left);

// The contents of a file of the source tree, e.g. "samples/x.json".
std::string SourceFile(std::string_view relativePath);

// The lines of `text` without the "YYYY/MM/DD HH:MM:SS " prefix, checking
// that every line has it.
std::vector<std::string> LogMessages(const std::string& text);

class BootstrapTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  void SetUp() override;

  // The environment of a run: the Runtime API, the proxy, the test CA, the
  // given key and threshold, and `extra` entries ("NAME=value").
  std::vector<std::string> Environment(std::string_view alertLevel,
                                       const std::vector<std::string>& extra = {}) const;

  // Serves `invocations` with one process, then ends it (the Runtime API
  // answers 500 once the queue is empty). The final log line about that 500
  // is removed from `err`.
  testsupport::ProcessResult Run(const std::vector<testsupport::QueuedInvocation>& invocations,
                                 const std::vector<std::string>& env);
  testsupport::ProcessResult RunOne(const std::string& payload, std::string_view alertLevel);

  static constexpr char kKey[] = "k3y-Secret-0123456789abcdef";

  static std::unique_ptr<testsupport::TestCa> ca_;
  static testsupport::ServerIdentity feishu_;
  std::unique_ptr<testsupport::TlsWebhook> webhook_;
  std::unique_ptr<testsupport::ConnectProxy> proxy_;
  std::unique_ptr<testsupport::FakeRuntimeApi> api_;
};

}  // namespace systemtest
