// The two alert text forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "alert/EC2Alert.h"
#include "alert/GeneralAlert.h"
#include "lib/JsonHandle.h"

namespace {

class AlertText : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // A finding like the worked example, with the given resource object.
  static Event Finding(const std::string& resource, const std::string& severity = "8",
                       const std::string& description = R"("Port probe seen")") {
    std::string text = R"({"detail-type":"GuardDuty Finding","time":"2024-04-23T03:19:40Z",)"
                       R"("account":"123456789012","region":"us-east-1","detail":{"severity":)" +
                       severity + R"(,"description":)" + description +
                       R"(,"service":{"action":{"actionType":"PORT_PROBE"}},"resource":)" +
                       resource + "}}";
    auto event = ProcessJSON(text);
    EXPECT_TRUE(event) << event.error().message;
    return event.value_or(Event{});
  }

  static std::string InstanceResource(const std::string& details) {
    return R"({"resourceType":"Instance","instanceDetails":)" + details + "}";
  }

  // The Instance ID and Launch Time lines of the instance form.
  static std::string InstanceLines(const std::string& details) {
    Element element;
    auto written = ProcEC2(Finding(InstanceResource(details)), element);
    EXPECT_TRUE(written) << written.error().message;
    const std::string& text = element.Text.Content;
    size_t begin = text.find("[+] ** Instance ID**");
    size_t end = text.find("[+] ** Action Type**");
    return text.substr(begin, end - begin);
  }

  static std::string FailureOf(platform::Status (*form)(Event, Element&), const Event& event) {
    Element element;
    element.Text.Content = "previous";
    auto written = form(event, element);
    EXPECT_EQ(element.Text.Content, "previous");
    return written ? "" : written.error().message;
  }
};

constexpr char kWorkedExample[] =
    "[+] ** Type**:   GuardDuty Finding\n"
    "[+] ** Severity**:    High 8\n"
    "[+] ** Alert Time**:    2024-04-23T03:19:40Z\n"
    "[+] ** Account**:    123456789012\n"
    "[+] ** Region**:    us-east-1\n"
    "[+] ** Resource Type**:    Instance\n"
    "[+] ** Instance ID**:    i-0abc\n"
    "[+] ** Launch Time**:    2024-04-23 03:19:40 UTC\n"
    "[+] ** Action Type**:    PORT_PROBE\n"
    "[+] ** Description**:    Port probe seen\n";

TEST_F(AlertText, InstanceFormOfTheWorkedExample) {
  Element element;
  element.Tag = "div";
  ASSERT_TRUE(ProcEC2(
      Finding(InstanceResource(R"({"instanceId":"i-0abc","launchTime":1713842380999})")), element));
  EXPECT_EQ(element.Text.Content, kWorkedExample);
  EXPECT_EQ(element.Tag, "div");  // only the text content is the formatter's
}

TEST_F(AlertText, GeneralFormLeavesOutTheInstanceLines) {
  Element element;
  ASSERT_TRUE(ProcGerneral(Finding(R"({"resourceType":"S3Bucket"})"), element));
  EXPECT_EQ(element.Text.Content,
            "[+] ** Type**:   GuardDuty Finding\n"
            "[+] ** Severity**:    High 8\n"
            "[+] ** Alert Time**:    2024-04-23T03:19:40Z\n"
            "[+] ** Account**:    123456789012\n"
            "[+] ** Region**:    us-east-1\n"
            "[+] ** Resource Type**:    S3Bucket\n"
            "[+] ** Description**:    Port probe seen\n");
}

TEST_F(AlertText, SeverityLineShowsLevelAndPlainNumber) {
  const std::pair<const char*, const char*> cases[] = {{"8", "High 8"},
                                                       {"7", "High 7"},
                                                       {"5.5", "Medium 5.5"},
                                                       {"2.0", "Low 2"},
                                                       {"0.1", "Low 0.1"},
                                                       {"1e21", "High 1000000000000000000000"},
                                                       {"0.0000001", "Low 0.0000001"},
                                                       {"1000000", "High 1000000"},
                                                       {"-0.0", "Low -0"}};
  for (auto [severity, shown] : cases) {
    Element element;
    ASSERT_TRUE(ProcGerneral(Finding(R"({"resourceType":""})", severity), element));
    EXPECT_NE(element.Text.Content.find(std::string("[+] ** Severity**:    ") + shown + "\n"),
              std::string::npos)
        << severity;
  }
}

TEST_F(AlertText, LaunchTimeValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "1970-01-01 00:00:00 UTC"},
      {"-1500", "1969-12-31 23:59:59 UTC"},
      {"-999", "1970-01-01 00:00:00 UTC"},
      {"1500.9", "1970-01-01 00:00:01 UTC"},
      {"1e19", "-292275055-05-16 16:47:05 UTC"},
      {"-1e19", "-292275055-05-16 16:47:05 UTC"},
      {"\"2024-04-23T03:19:40Z\"", "2024-04-23T03:19:40Z"},
      {"true", ""},
      {"null", ""},
      {"[1]", ""},
      {"{\"a\":1}", ""}};
  for (auto [launchTime, shown] : cases) {
    EXPECT_EQ(InstanceLines(std::string(R"({"instanceId":"i-1","launchTime":)") + launchTime + "}"),
              std::string("[+] ** Instance ID**:    i-1\n[+] ** Launch Time**:    ") + shown + "\n")
        << launchTime;
  }
}

TEST_F(AlertText, InstanceDetailsMembers) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", ""},
      {R"({"instanceId":null})", ""},
      {R"({"InstanceId":"capital","instanceId":"lower"})", "lower"},
      {R"({"instanceId":"lower","InstanceId":"capital"})", "lower"},
      {R"({"INSTANCEID":"upper"})", "upper"},
      {R"({"instanceId":"i-1","instanceType":null,"other":[1,2]})", "i-1"}};
  for (auto [details, id] : cases) {
    EXPECT_EQ(InstanceLines(details),
              std::string("[+] ** Instance ID**:    ") + id + "\n[+] ** Launch Time**:    \n")
        << details;
  }
}

TEST_F(AlertText, FailuresLeaveTheElementUntouched) {
  EXPECT_EQ(FailureOf(ProcEC2, Finding(InstanceResource(R"({"instanceId":7})"))).empty(), false);
  EXPECT_EQ(FailureOf(ProcEC2, Finding(InstanceResource(R"({"instanceType":7})"))).empty(), false);
  for (const char* details : {"null", R"("i-1")", "[]"}) {
    EXPECT_EQ(FailureOf(ProcEC2, Finding(InstanceResource(details))),
              "missing or invalid instanceDetails")
        << details;
  }
  EXPECT_EQ(FailureOf(ProcEC2, Finding(R"({"resourceType":"Instance"})")),
            "missing or invalid instanceDetails");
  for (const char* resource : {R"({"resourceType":7})", "null"}) {
    EXPECT_EQ(FailureOf(ProcEC2, Finding(resource)), "missing or invalid resourceType");
    EXPECT_EQ(FailureOf(ProcGerneral, Finding(resource)), "missing or invalid resourceType");
  }
}

// The Account line shows the account the finding is in: in an administrator
// account the event's own "account" is the administrator's, and the member's
// is the detail's "accountId".
TEST_F(AlertText, AccountLineShowsTheFindingsAccount) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("accountId":"210987654321",)", "210987654321"},  // a member's finding
      {R"("accountId":"123456789012",)", "123456789012"},  // a single account
      {"", "123456789012"},                                // missing
      {R"("accountId":"",)", "123456789012"},
      {R"("accountId":null,)", "123456789012"},
  };
  for (auto [accountId, shown] : cases) {
    auto event = ProcessJSON(std::string(R"({"account":"123456789012","detail":{)") + accountId +
                             R"("resource":{"resourceType":"Instance","instanceDetails":{}}}})");
    ASSERT_TRUE(event) << accountId;
    const std::string line = std::string("\n[+] ** Account**:    ") + shown + "\n";
    Element instance, general;
    ASSERT_TRUE(ProcEC2(*event, instance));
    ASSERT_TRUE(ProcGerneral(*event, general));
    EXPECT_NE(instance.Text.Content.find(line), std::string::npos) << accountId;
    EXPECT_NE(general.Text.Content.find(line), std::string::npos) << accountId;
  }
  // The field is declared as text: any other kind fails the decoding.
  for (const char* accountId : {"210987654321", "true", "[]", R"({"id":"210987654321"})"}) {
    EXPECT_FALSE(ProcessJSON(std::string(R"({"account":"123456789012","detail":{"accountId":)") +
                             accountId + "}}"))
        << accountId;
  }
}

// Both forms show the description on one line, its line breaks as spaces.
TEST_F(AlertText, DescriptionIsOneLine) {
  const std::string description = R"("one\ntwo **x**\r\nthree\u0085four\u2028five\u2029six")";
  const std::string line = "[+] ** Description**:    one two **x** three four five six\n";
  Element general;
  ASSERT_TRUE(ProcGerneral(Finding(R"({"resourceType":"S3Bucket"})", "1", description), general));
  EXPECT_TRUE(general.Text.Content.ends_with(line)) << general.Text.Content;
  Element instance;
  ASSERT_TRUE(
      ProcEC2(Finding(InstanceResource(R"({"instanceId":"i-1"})"), "1", description), instance));
  EXPECT_TRUE(instance.Text.Content.ends_with(line)) << instance.Text.Content;
}

}  // namespace
