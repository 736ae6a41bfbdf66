// The local run on the files an operator gives it: a plain SNS event, and
// each form of body that the queue of undelivered findings keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/sqs_answers.h"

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

// Each form of body that the queue of undelivered findings keeps, as `jq -r
// '.Messages[0].Body'` takes it out of a received message, posts the card
// of the plain SNS event that carried the finding.
TEST_F(LocalRun, DeliversEachKeptFormAsThePlainSnsEvent) {
  const std::string event = ReadSample("ec2-bitcoin-dns.json");
  auto plain = Run(event);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("The message has been successfully sent to the Feishu robot"));
  EXPECT_THAT(plain.out, HasSubstr("webhook received: POST /open-apis/bot/v2/hook/<key>"));
  EXPECT_THAT(plain.out, Not(HasSubstr("a kept message")));

  const std::string finding = nlohmann::json::parse(event)["Records"][0]["Sns"]["Message"];
  struct Form {
    const char* name;
    std::string body;
  };
  const Form forms[] = {
      {"Lambda's record of a failed invocation", testsupport::FailedInvocationRecord(event)},
      {"an SNS notification", testsupport::QueuedNotification(finding)},
      {"the findings rule's EventBridge event", finding},
  };
  auto card = [](const std::string& out) { return out.substr(out.find("webhook received:")); };
  for (const Form& form : forms) {
    auto kept = Run(form.body);
    ASSERT_EQ(kept.exitCode, 0) << form.name << ": " << kept.err;
    EXPECT_THAT(kept.out, HasSubstr(std::string("a kept message: ") + form.name +
                                    "; run as the SNS event it stands for\n"));
    EXPECT_THAT(kept.out, HasSubstr("invocation result: success")) << form.name;
    EXPECT_EQ(card(kept.out), card(plain.out)) << form.name;
  }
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

// A kept body that holds no finding is not run: the function would get a
// payload of no form it takes.
TEST_F(LocalRun, RefusesAKeptBodyThatHoldsNoFinding) {
  const struct {
    std::string body;
    const char* refusal;
  } cases[] = {
      {testsupport::FailedInvocationRecord(R"("not an event")"),
       "a kept message: Lambda's record of a failed invocation that holds no finding: its "
       "payload is not an SNS event"},
      {R"({"Type":"Notification","Message":7})",
       "a kept message: an SNS notification that holds no finding: it is not an SNS notification"},
      {testsupport::FailedInvocationRecord(R"({"replay":"undelivered"})"),
       "the record of a replay request holds no finding"},
  };
  for (const auto& c : cases) {
    auto result = Run(c.body);
    EXPECT_EQ(result.exitCode, 1) << c.body;
    EXPECT_THAT(result.err, HasSubstr(c.refusal)) << c.body;
    EXPECT_THAT(result.out, Not(HasSubstr("webhook received"))) << c.body;
  }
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

}  // namespace
