// The built function's connection to the webhook across the invocations of
// one warm process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;
using testsupport::Operation;

class Connections : public BootstrapTest {};

// A webhook that speaks HTTP/1.1 and closes a connection idle for 1 s,
// reached directly (no proxy), with invocations 1.5 s apart: each post finds
// its connection closed, and each goes out on a new one, as many as come.
TEST_F(Connections, AWebhookThatClosesIdleConnectionsGetsEveryCard) {
  constexpr int kInvocations = 16;
  webhook_->SetIdleTimeout(1s);
  webhook_->SetDefaultResponse({200, {}, R"({"code":0,"msg":"success"})"});
  for (int i = 0; i < kInvocations; ++i) {
    // The delays apply to the fetches of invocations in turn: the first is at once.
    api_->Script(Operation::Next,
                 {.kind = testsupport::ScriptedFault::Kind::Delay, .delay = i == 0 ? 0ms : 1500ms});
    api_->Queue(testsupport::QueuedPayload("card-" + std::to_string(i),
                                           SnsPayload(Finding(R"("type":"T","severity":8)"))));
  }
  api_->EndAfterQueue();
  std::vector<std::string> env =
      Environment("1", {"LD_PRELOAD=" LOOPBACK_RESOLVER_PATH,
                        "LOOPBACK_HOSTS=open.feishu.cn=" + std::to_string(webhook_->Port()),
                        // A sanitized build's runtime would refuse to come second.
                        "ASAN_OPTIONS=verify_asan_link_order=0"});
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("HTTPS_PROXY="); });
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, env);
  const auto result = process.Wait(90s);
  ASSERT_FALSE(result.timedOut);

  const auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), std::size_t{kInvocations}) << result.err;
  for (const auto& post : posts) {
    EXPECT_EQ(post.operation, Operation::Response) << post.requestId << ": " << post.body;
  }
  const auto requests = webhook_->Requests();
  EXPECT_EQ(requests.size(), std::size_t{kInvocations});
  EXPECT_EQ(webhook_->Connections(), kInvocations);
  EXPECT_TRUE(proxy_->Requests().empty());
  auto lines = LogMessages(result.err);
  std::erase(lines, "The message has been successfully sent to the Feishu robot");
  EXPECT_THAT(lines, testing::ElementsAre(testing::HasSubstr("got unexpected status code: 500")));
}

}  // namespace
}  // namespace systemtest
