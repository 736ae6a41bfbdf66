// The local run on the files an operator gives it: a plain SNS event, and a
// record that Lambda kept in the queue of undelivered findings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(SOURCE_ROOT) + "/samples/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record Lambda sends to the on-failure destination once its retries of
// an asynchronous invocation are spent.
std::string KeptRecord(const nlohmann::json& requestPayload) {
  nlohmann::json record = {
      {"version", "1.0"},
      {"timestamp", "2024-04-23T03:25:02.123Z"},
      {"requestContext",
       {{"requestId", "e4b46cbf-b738-4ff0-82e1-1c4b1d2d5bb4"},
        {"functionArn", "arn:aws:lambda:us-east-1:123456789012:function:forwarder:$LATEST"},
        {"condition", "RetriesExhausted"},
        {"approximateInvokeCount", 3}}},
      {"requestPayload", requestPayload},
      {"responseContext",
       {{"statusCode", 200}, {"executedVersion", "$LATEST"}, {"functionError", "Unhandled"}}},
      {"responsePayload",
       {{"errorMessage", "Post \"https://open.feishu.cn/...\": timeout"},
        {"errorType", "PostError"}}}};
  return record.dump();
}

class LocalRun : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  testsupport::ProcessResult Run(const std::string& fileText,
                                 const std::vector<std::string>& env = {}) {
    std::ofstream(path_, std::ios::binary) << fileText;
    std::vector<std::string> all = {"PATH=/usr/bin:/bin"};
    all.insert(all.end(), env.begin(), env.end());
    auto process = testsupport::Process::Start(LOCALRUN_PATH, {"--threshold", "0", path_}, all);
    return process.Wait(60s);
  }

  std::string path_ = testing::TempDir() + "localrun_event_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
};

TEST_F(LocalRun, DeliversAPlainSnsEventAndAKeptRecordAlike) {
  const std::string event = ReadSample("ec2-bitcoin-dns.json");
  auto plain = Run(event);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("The message has been successfully sent to the Feishu robot"));
  EXPECT_THAT(plain.out, HasSubstr("webhook received: POST /open-apis/bot/v2/hook/<key>"));
  EXPECT_THAT(plain.out, Not(HasSubstr("kept invocation record")));

  auto kept = Run(KeptRecord(nlohmann::json::parse(event)));
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("a kept invocation record (RetriesExhausted); its "
                                  "requestPayload is replayed"));
  EXPECT_THAT(kept.out, HasSubstr("invocation result: success"));
  // The same card as from the plain event.
  auto card = [](const std::string& out) { return out.substr(out.find("webhook received:")); };
  EXPECT_EQ(card(kept.out), card(plain.out));
}

// CARD_DETAILS passes from the environment to the function, and the card as
// shown ends with its details and its button.
TEST_F(LocalRun, ShowsTheDetailsAndTheButtonWithCardDetails) {
  auto result = Run(ReadSample("s3-malicious-ip-caller.json"), {"CARD_DETAILS=on"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out,
              HasSubstr("    [+] ** Last Seen**:    2024-04-23T02:41:30.000Z\n"
                        "    [Open the finding in the console] https://console.aws.amazon.com/"
                        "guardduty/home?region=us-east-1#/findings?search=id%3D"));
}

// Unset, CARD_DETAILS is the stack's default, on; the plain card only where
// it is asked for. The run says which it shows.
TEST_F(LocalRun, ShowsTheCardsAsTheStackSendsThemUnlessAskedOtherwise) {
  const std::string button = "    [Open the finding in the console] https://";
  const std::string event = ReadSample("s3-malicious-ip-caller.json");
  auto unset = Run(event);
  ASSERT_EQ(unset.exitCode, 0) << unset.err;
  EXPECT_THAT(unset.out, HasSubstr("(ALERT_LEVEL=0, CARD_DETAILS=on)\n"));
  EXPECT_THAT(unset.out, HasSubstr(button));

  auto off = Run(event, {"CARD_DETAILS=off"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_THAT(off.out, HasSubstr("(ALERT_LEVEL=0, CARD_DETAILS=off)\n"));
  EXPECT_THAT(off.out, Not(HasSubstr(button)));
  EXPECT_THAT(off.out, Not(HasSubstr("[+] ** Last Seen**")));
}

// MENTION and MENTION_LEVEL pass from the environment too: the Medium
// finding's card ends with the mention from level 5, not from the default.
TEST_F(LocalRun, ShowsTheMentionFromMentionLevel) {
  const std::string event = ReadSample("s3-malicious-ip-caller.json");
  auto mentioned = Run(event, {"CARD_DETAILS=off", "MENTION=ou_a", "MENTION_LEVEL=5"});
  ASSERT_EQ(mentioned.exitCode, 0) << mentioned.err;
  EXPECT_THAT(mentioned.out, HasSubstr("before exfiltrating data.\n    <at id=ou_a></at>\n"));
  auto plain = Run(event, {"CARD_DETAILS=off", "MENTION=ou_a"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_THAT(plain.out, Not(HasSubstr("<at id=")));
}

// Every variable of the function's table passes from the environment, but
// those the run sets itself: a malformed WEBHOOK_RATE_LIMIT reaches the
// function and fails the invocation, while a malformed WEBHOOK_HOST, checked
// before it, does not: the local webhook stands for the bot's host.
TEST_F(LocalRun, PassesEveryVariableOfTheFunctionButThoseOfTheLocalWebhook) {
  auto result = Run(ReadSample("s3-malicious-ip-caller.json"),
                    {"WEBHOOK_HOST=bot.example", "WEBHOOK_RATE_LIMIT=many"});
  EXPECT_THAT(result.out, HasSubstr("invocation result: error"));
  EXPECT_THAT(result.out, HasSubstr(R"("errorMessage": "WEBHOOK_RATE_LIMIT: \"many\" is not)"));
  EXPECT_THAT(result.out, HasSubstr("webhook: nothing received"));
}

TEST_F(LocalRun, RefusesARecordWhosePayloadIsNoEvent) {
  auto result = Run(KeptRecord("not an event"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, HasSubstr("the record's requestPayload is not an object"));
}

}  // namespace
