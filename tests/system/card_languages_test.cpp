// The card in several languages (CARD_LANGUAGES) and its times in one zone
// (CARD_TIME_ZONE), through the built function: each collected finding's
// and sample's card in every language against the cards kept in
// tests/system/data/cards (one file per finding, every language; with
// UPDATE_EXPECTED_CARDS=1 in the environment the test writes them instead,
// to be read line by line before they are committed), the English card
// unchanged without the variables, the title's i18n, a digest, times across
// a change of daylight time, malformed values and the bot's bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testing::HasSubstr;

constexpr char kFindingsDir[] = "tests/system/data/findings/";
constexpr char kCardsDir[] = "tests/system/data/cards/";
constexpr char kEveryLanguage[] = "CARD_LANGUAGES=zh_cn,zh_hk,zh_tw,en_us,ja_jp";
constexpr std::size_t kBotBodyLimit = 20'000;

// The collected findings (EventBridge events) and the samples (SNS events).
std::vector<std::string> FindingFiles() {
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(SOURCE_ROOT) + "/" + kFindingsDir)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> SampleFiles() {
  return {"ec2-bitcoin-dns.json", "ec2-port-probe.json", "s3-malicious-ip-caller.json"};
}

testsupport::QueuedInvocation Invocation(const std::string& requestId, std::string payload) {
  testsupport::QueuedInvocation invocation;
  invocation.requestId = requestId;
  invocation.payload = std::move(payload);
  return invocation;
}

std::string CollectedMessage(const std::string& file) {
  return nlohmann::ordered_json::parse(SourceFile(kFindingsDir + file)).dump();
}

nlohmann::ordered_json CollectedEvent(const std::string& file) {
  return nlohmann::ordered_json::parse(SourceFile(kFindingsDir + file));
}

// Every collected finding, then every sample, one invocation each.
std::vector<testsupport::QueuedInvocation> EveryFindingAndSample() {
  std::vector<testsupport::QueuedInvocation> invocations;
  for (const std::string& file : FindingFiles()) {
    invocations.push_back(Invocation(file, SnsPayload(CollectedMessage(file))));
  }
  for (const std::string& file : SampleFiles()) {
    invocations.push_back(Invocation(file, SourceFile("samples/" + file)));
  }
  return invocations;
}

bool HasZoneData() {
  return std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai") &&
         std::filesystem::exists("/usr/share/zoneinfo/America/New_York");
}

// The card's own element's text in one language.
std::string OwnContent(const nlohmann::json& card, const std::string& locale) {
  return card["card"]["i18n_elements"][locale][0]["text"]["content"].get<std::string>();
}

class CardLanguages : public BootstrapTest {
 protected:
  void SetUp() override {
    BootstrapTest::SetUp();
    if (!HasZoneData()) GTEST_SKIP() << "no tzdata installed";
  }

  std::vector<nlohmann::json> Cards() const {
    std::vector<nlohmann::json> cards;
    for (const auto& request : webhook_->Requests()) {
      cards.push_back(nlohmann::json::parse(request.body, nullptr, false));
    }
    return cards;
  }

  // The error record of each invocation of a run whose every invocation fails.
  std::vector<nlohmann::json> ErrorRecords() const {
    std::vector<nlohmann::json> records;
    for (const auto& post : api_->Posts()) {
      EXPECT_EQ(post.operation, testsupport::Operation::Error);
      records.push_back(nlohmann::json::parse(post.body, nullptr, false));
    }
    return records;
  }
};

// Each language's elements and title of every collected finding and sample
// are those kept in the repository, details, button and mention included,
// times in Asia/Shanghai.
TEST_F(CardLanguages, EachFindingsCardInEveryLanguageIsTheOneKept) {
  const auto invocations = EveryFindingAndSample();
  auto result = Run(invocations, Environment("0", {kEveryLanguage, "CARD_TIME_ZONE=Asia/Shanghai",
                                                   "CARD_DETAILS=on", "MENTION=all"}));
  const auto cards = Cards();
  ASSERT_EQ(cards.size(), invocations.size()) << result.err;
  const bool update = std::getenv("UPDATE_EXPECTED_CARDS") != nullptr;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string& file = invocations[i].requestId;
    SCOPED_TRACE(file);
    const nlohmann::json& card = cards[i]["card"];
    const std::string path = std::string(SOURCE_ROOT) + "/" + kCardsDir + file;
    if (update) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << card.dump(2, ' ', false) << "\n";
      continue;
    }
    const nlohmann::json kept = nlohmann::json::parse(SourceFile(kCardsDir + file));
    EXPECT_FALSE(card.contains("elements"));
    EXPECT_EQ(card["header"], kept["header"]);
    ASSERT_EQ(card["i18n_elements"].size(), 5u);
    for (const auto& [locale, elements] : kept["i18n_elements"].items()) {
      EXPECT_EQ(card["i18n_elements"][locale], elements) << locale;
    }
  }
  if (update) GTEST_SKIP() << "wrote the expected cards to " << kCardsDir;
}

// Unset, empty or en_us alone, the card is byte for byte the English one,
// whatever else is set; so is the English element of a card in several
// languages without CARD_TIME_ZONE.
TEST_F(CardLanguages, UnsetOrEnglishAloneIsTheEnglishCardByteForByte) {
  const auto invocations = EveryFindingAndSample();
  const std::vector<std::string> common = {"CARD_DETAILS=on", "MENTION=all"};
  std::vector<std::vector<std::string>> bodies;
  for (const std::string& languages : {"", "CARD_LANGUAGES=", "CARD_LANGUAGES=en_us"}) {
    SetUp();
    std::vector<std::string> extra = common;
    if (!languages.empty()) extra.push_back(languages);
    auto result = Run(invocations, Environment("0", extra));
    auto& posted = bodies.emplace_back();
    for (const auto& request : webhook_->Requests()) posted.push_back(request.body);
    ASSERT_EQ(posted.size(), invocations.size()) << languages << result.err;
  }
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(bodies[2], bodies[0]);

  SetUp();
  std::vector<std::string> extra = common;
  extra.emplace_back("CARD_LANGUAGES=zh_cn,en_us");
  Run(invocations, Environment("0", extra));
  const auto cards = Cards();
  ASSERT_EQ(cards.size(), invocations.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const nlohmann::json english = nlohmann::json::parse(bodies[0][i]);
    EXPECT_EQ(cards[i]["card"]["i18n_elements"]["en_us"], english["card"]["elements"])
        << invocations[i].requestId;
  }
}

// The title in each language, in CARD_LANGUAGES's order, the first also as
// the title's content; the body only in "i18n_elements".
TEST_F(CardLanguages, TheTitleIsInEachLanguageTheFirstItsContent) {
  const std::string file = "lambda-c2-activity.json";
  auto result = Run({Invocation("title", SnsPayload(CollectedMessage(file)))},
                    Environment("0", {"CARD_LANGUAGES=ja_jp,zh_cn,en_us"}));
  ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
  const std::string body = webhook_->Requests()[0].body;
  EXPECT_THAT(body, HasSubstr(R"("header":{"title":{"tag":"markdown",)"
                              R"("content":"Backdoor:Lambda/C\u0026CActivity.B",)"
                              R"("i18n":{"ja_jp":"Backdoor:Lambda/C\u0026CActivity.B",)"
                              R"("zh_cn":"Backdoor:Lambda/C\u0026CActivity.B",)"
                              R"("en_us":"Backdoor:Lambda/C\u0026CActivity.B"}},)"
                              R"("template":"red"},"i18n_elements":{"ja_jp":[)"));
  const auto card = nlohmann::json::parse(body);
  EXPECT_FALSE(card["card"].contains("elements"));
  std::vector<std::string> order;
  for (const auto& [locale, elements] : card["card"]["i18n_elements"].items()) {
    order.push_back(locale);
  }
  // nlohmann's json sorts keys; the text above holds the order.
  EXPECT_THAT(order, testing::UnorderedElementsAre("ja_jp", "zh_cn", "en_us"));
  EXPECT_THAT(OwnContent(card, "ja_jp"), HasSubstr("[+] ** 重要度**:    高 8\n"));
  EXPECT_THAT(OwnContent(card, "zh_cn"), HasSubstr("[+] ** 严重性**:    高 8\n"));
  EXPECT_THAT(OwnContent(card, "en_us"), HasSubstr("[+] ** Severity**:    High 8\n"));
}

// A batch as a digest in three languages: each language's title says how
// many findings and which part, its entries translated, the finding's own
// texts as GuardDuty wrote them; the English one as without the variable.
TEST_F(CardLanguages, ADigestInThreeLanguages) {
  std::vector<std::string> bodies;
  for (const std::string file :
       {"lambda-c2-activity.json", "s3object-malicious-file.json", "instance-port-probe.json"}) {
    bodies.push_back(QueuedNotificationBody(CollectedMessage(file)));
  }
  auto invocation = testsupport::QueuedPayload("batch", SqsPayload(bodies));
  auto result = Run({invocation}, Environment("0", {"STORM_DIGEST=2", "MENTION=all"}));
  ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
  const auto english = nlohmann::json::parse(webhook_->Requests()[0].body);

  SetUp();
  result =
      Run({invocation},
          Environment("0", {"STORM_DIGEST=2", "MENTION=all", "CARD_LANGUAGES=zh_cn,en_us,ja_jp"}));
  ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
  const auto card = nlohmann::json::parse(webhook_->Requests()[0].body)["card"];
  EXPECT_EQ(card["header"]["title"]["content"], "3 个 GuardDuty 调查结果");
  EXPECT_EQ(card["header"]["title"]["i18n"],
            nlohmann::json::parse(R"({"zh_cn":"3 个 GuardDuty 调查结果",)"
                                  R"("en_us":"3 GuardDuty findings",)"
                                  R"("ja_jp":"GuardDuty の検出結果 3 件"})"));
  EXPECT_EQ(card["header"]["template"], "red");
  EXPECT_EQ(card["i18n_elements"]["en_us"], english["card"]["elements"]);
  for (const std::string locale : {"zh_cn", "ja_jp"}) {
    const auto& entries = card["i18n_elements"][locale];
    ASSERT_EQ(entries.size(), 4u) << locale;  // three findings, then the mention
    EXPECT_EQ(entries[3]["text"]["content"], "<at id=all></at>");
  }
  const auto entry = [&](const std::string& locale, std::size_t i) {
    return card["i18n_elements"][locale][i]["text"]["content"].get<std::string>();
  };
  EXPECT_EQ(entry("zh_cn", 0),
            "**高 8** · Backdoor:Lambda/C&CActivity.B\n"
            "账户 444455556666 · eu-west-1 · Lambda (函数: image-resizer) · 计数 5 · "
            "[控制台](https://console.aws.amazon.com/guardduty/home?region=eu-west-1"
            "#/findings?search=id%3D8cc0e2a4b6d8f0a2c4e6b8d0f2a4c6e8)\n");
  EXPECT_THAT(entry("ja_jp", 2),
              testing::StartsWith("**低 2** · Recon:EC2/PortProbeUnprotectedPort\n"
                                  "アカウント 444455556666 · "));
}

// The times of the card in the zone, its abbreviation in force at each:
// New York's across the change to daylight time and back, Shanghai's
// without one; English too once the zone is set. A launch time given as a
// number, and the first and last sightings, alike.
TEST_F(CardLanguages, TimesInTheZoneAcrossAChangeOfDaylightTime) {
  struct Case {
    std::string zone;
    std::string time;  // the finding's, in UTC
    std::string shown;
  };
  const Case cases[] = {
      {"America/New_York", "2024-03-10T06:59:59Z", "2024-03-10 01:59:59 EST"},
      {"America/New_York", "2024-03-10T07:00:00Z", "2024-03-10 03:00:00 EDT"},
      {"America/New_York", "2024-11-03T05:59:59.000Z", "2024-11-03 01:59:59 EDT"},
      {"America/New_York", "2024-11-03T06:00:00Z", "2024-11-03 01:00:00 EST"},
      {"Asia/Shanghai", "2024-03-10T06:59:59Z", "2024-03-10 14:59:59 CST"},
      {"Asia/Shanghai", "2024-12-31T16:00:00Z", "2025-01-01 00:00:00 CST"},
  };
  std::vector<testsupport::QueuedInvocation> invocations;
  for (const Case& c : cases) {
    auto event = CollectedEvent("instance-port-probe.json");
    event["time"] = c.time;
    event["detail"]["service"]["eventFirstSeen"] = c.time;
    event["detail"]["service"]["eventLastSeen"] = c.time;
    invocations.push_back(Invocation(c.zone, SnsPayload(event.dump())));
  }
  for (const std::string& languages : {"CARD_LANGUAGES=zh_cn,en_us", "CARD_LANGUAGES=en_us"}) {
    SCOPED_TRACE(languages);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.zone + " " + c.time);
      SetUp();
      auto result =
          Run({invocations[i]},
              Environment("0", {languages, "CARD_DETAILS=on", "CARD_TIME_ZONE=" + c.zone}));
      ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
      const auto card = nlohmann::json::parse(webhook_->Requests()[0].body)["card"];
      const bool several = card.contains("i18n_elements");
      const auto& english = several ? card["i18n_elements"]["en_us"] : card["elements"];
      const std::string own = english[0]["text"]["content"];
      const std::string details = english[1]["text"]["content"];
      EXPECT_THAT(own, HasSubstr("[+] ** Alert Time**:    " + c.shown + "\n"));
      EXPECT_THAT(details, HasSubstr("[+] ** First Seen**:    " + c.shown + "\n"));
      EXPECT_THAT(details, HasSubstr("[+] ** Last Seen**:    " + c.shown + "\n"));
      if (several) {
        EXPECT_THAT(OwnContent(nlohmann::json{{"card", card}}, "zh_cn"),
                    HasSubstr("[+] ** 告警时间**:    " + c.shown + "\n"));
      }
    }
  }
  // A number of milliseconds: 2024-03-10T07:00:00.999Z.
  auto event = CollectedEvent("instance-port-probe.json");
  event["detail"]["resource"]["instanceDetails"]["launchTime"] = 1710054000999;
  SetUp();
  Run({Invocation("millis", SnsPayload(event.dump()))},
      Environment("0", {"CARD_TIME_ZONE=America/New_York"}));
  ASSERT_EQ(webhook_->Requests().size(), 1u);
  const auto card = nlohmann::json::parse(webhook_->Requests()[0].body)["card"];
  EXPECT_THAT(card["elements"][0]["text"]["content"].get<std::string>(),
              HasSubstr("[+] ** Launch Time**:    2024-03-10 03:00:00 EDT\n"));
}

// Without CARD_TIME_ZONE the English element keeps GuardDuty's texts and
// a translated one shows the same instants in UTC; a zone the runtime has
// no data for shows UTC, saying so.
TEST_F(CardLanguages, WithoutAZoneOrItsDataTimesAreInUtc) {
  const std::string message = CollectedMessage("instance-port-probe.json");
  const std::string noZones = testing::TempDir() + "card-languages-no-zoneinfo";
  std::filesystem::create_directories(noZones);
  struct Case {
    std::vector<std::string> extra;
    std::string english;
    bool noted;
  };
  const Case cases[] = {
      {{"CARD_LANGUAGES=zh_cn,en_us"}, "2024-11-05T08:14:27Z", false},
      {{"CARD_LANGUAGES=zh_cn,en_us", "CARD_TIME_ZONE=Asia/Shanghai", "TZDIR=" + noZones},
       "2024-11-05 08:14:27 UTC",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.back());
    SetUp();
    auto result = Run({Invocation("utc", SnsPayload(message))}, Environment("0", c.extra));
    ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
    const auto card = nlohmann::json::parse(webhook_->Requests()[0].body);
    EXPECT_THAT(OwnContent(card, "en_us"), HasSubstr("Alert Time**:    " + c.english + "\n"));
    EXPECT_THAT(OwnContent(card, "zh_cn"), HasSubstr("告警时间**:    2024-11-05 08:14:27 UTC\n"));
    EXPECT_EQ(result.err.find("The time zone data of CARD_TIME_ZONE Asia/Shanghai was not found; "
                              "the card's times are shown in UTC") != std::string::npos,
              c.noted)
        << result.err;
  }
}

// A malformed value fails every invocation, dropped findings too, with a
// ConfigError that quotes it.
TEST_F(CardLanguages, MalformedValuesFailEveryInvocation) {
  const std::pair<std::string, std::string> cases[] = {
      {"CARD_LANGUAGES=zh-CN",
       R"(CARD_LANGUAGES: "zh-CN" is not a list of zh_cn, zh_hk, zh_tw, en_us and ja_jp separated by commas)"},
      {"CARD_LANGUAGES=zh_cn, en_us",
       R"(CARD_LANGUAGES: "zh_cn, en_us" is not a list of zh_cn, zh_hk, zh_tw, en_us and ja_jp separated by commas)"},
      {"CARD_LANGUAGES=zh_cn,", R"(CARD_LANGUAGES: "zh_cn," is not a list of zh_cn, zh_hk, )"
                                R"(zh_tw, en_us and ja_jp separated by commas)"},
      {"CARD_LANGUAGES=en_us,zh_cn,en_us",
       R"(CARD_LANGUAGES: "en_us,zh_cn,en_us" names en_us more than once)"},
      {"CARD_TIME_ZONE=../../etc/passwd",
       R"(CARD_TIME_ZONE: "../../etc/passwd" is not an IANA time zone's name, such as Asia/Shanghai)"},
      {"CARD_TIME_ZONE=Asia/Shanghai ",
       R"(CARD_TIME_ZONE: "Asia/Shanghai " is not an IANA time zone's name, such as Asia/Shanghai)"},
      {"CARD_TIME_ZONE=/usr/share/zoneinfo/UTC",
       R"(CARD_TIME_ZONE: "/usr/share/zoneinfo/UTC" is not an IANA time zone's name, such as Asia/Shanghai)"},
  };
  for (const auto& [variable, message] : cases) {
    SCOPED_TRACE(variable);
    SetUp();
    Run({Invocation("sent", SnsPayload(CollectedMessage("lambda-c2-activity.json"))),
         Invocation("dropped", SnsPayload(CollectedMessage("instance-port-probe.json")))},
        Environment("5", {variable}));
    EXPECT_TRUE(webhook_->Requests().empty());
    const auto records = ErrorRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
      EXPECT_EQ(record.value("errorType", ""), "ConfigError");
      EXPECT_EQ(record.value("errorMessage", ""), message);
    }
  }
}

// Three languages of the largest collected findings, details and mention
// in: the card as posted stays within the bot's 20,000 bytes, signed too,
// its description cut alike in every language, no further than it must; a
// digest of many splits sooner than the English one, its parts saying so.
TEST_F(CardLanguages, TheBoundCountsEveryLanguage) {
  const std::string unit = "<\xC3\xA9\xE4\xB8\xAD\"x ";
  std::string description;
  while (description.size() < 30 * 1024) description += unit;
  const std::vector<std::string> languages = {"CARD_LANGUAGES=zh_cn,en_us,ja_jp"};
  for (const std::string file :
       {"attack-sequence-eks-compromised-cluster.json",
        "attack-sequence-ecs-compromised-cluster.json", "instance-malware-ebs-scan.json"}) {
    SCOPED_TRACE(file);
    auto event = CollectedEvent(file);
    for (const bool longDescription : {false, true}) {
      if (longDescription) event["detail"]["description"] = description;
      SetUp();
      auto result = Run({Invocation("bound", SnsPayload(event.dump()))},
                        Environment("0", {languages[0], "CARD_DETAILS=on", "MENTION=all",
                                          "WEBHOOK_SECRET=SEC-1a2b3c"}));
      ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
      const std::string body = webhook_->Requests()[0].body;
      EXPECT_LE(body.size(), kBotBodyLimit);
      const auto card = nlohmann::json::parse(body);
      const auto& elements = card["card"]["i18n_elements"];
      std::vector<std::string> kept;
      for (const std::string locale : {"zh_cn", "en_us", "ja_jp"}) {
        ASSERT_EQ(elements[locale].size(), 4u) << locale;  // own, details, button, mention
        const std::string own = OwnContent(card, locale);
        const std::size_t label = own.rfind("**:    ");
        kept.push_back(own.substr(label));
      }
      EXPECT_EQ(kept[1], kept[0]);
      EXPECT_EQ(kept[2], kept[0]);
      if (longDescription) {
        EXPECT_TRUE(kept[0].ends_with("\xE2\x80\xA6\n"));
        // Cut by an equal share in each of the three, rounded up.
        EXPECT_GT(body.size(), kBotBodyLimit - 3 * 16);
      }
    }
  }

  // Details as long as a finding's values make them, in CJK: each
  // language's details keep to their share of the details' room, and the
  // card to the bound.
  auto event = CollectedEvent("attack-sequence-eks-compromised-cluster.json");
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "\xE4\xB8\xAD";
  event["detail"]["title"] = cjk;
  for (auto& resource : event["detail"]["service"]["detection"]["sequence"]["resources"]) {
    resource["name"] = cjk;
  }
  SetUp();
  auto result = Run({Invocation("details", SnsPayload(event.dump()))},
                    Environment("0", {languages[0], "CARD_DETAILS=on", "MENTION=all"}));
  ASSERT_EQ(webhook_->Requests().size(), 1u) << result.err;
  const std::string body = webhook_->Requests()[0].body;
  EXPECT_LE(body.size(), kBotBodyLimit);
  const auto card = nlohmann::json::parse(body);
  for (const std::string locale : {"zh_cn", "en_us", "ja_jp"}) {
    const auto& details = card["card"]["i18n_elements"][locale][1];
    EXPECT_LE(details.dump().size() + card["card"]["i18n_elements"][locale][2].dump().size(),
              8 * 1024 / 3)
        << locale;
    EXPECT_THAT(details["text"]["content"].get<std::string>(), HasSubstr(cjk.substr(0, 255 * 3)));
  }

  // A batch of 12 of those: the English digest in fewer parts.
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    auto event = CollectedEvent("attack-sequence-eks-compromised-cluster.json");
    event["detail"]["id"] = std::string(64, static_cast<char>('a' + i));
    event["detail"]["type"] = "AttackSequence:EKS/CompromisedCluster" + std::string(200, 'x');
    bodies.push_back(QueuedNotificationBody(event.dump()));
  }
  auto invocation = testsupport::QueuedPayload("batch", SqsPayload(bodies));
  std::vector<std::size_t> parts;
  for (const std::string setting : {"CARD_LANGUAGES=en_us", "CARD_LANGUAGES=zh_cn,en_us,ja_jp"}) {
    SetUp();
    auto result = Run({invocation}, Environment("0", {"STORM_DIGEST=2", setting}));
    const auto cards = Cards();
    parts.push_back(cards.size());
    for (std::size_t part = 0; part < cards.size(); ++part) {
      EXPECT_LE(webhook_->Requests()[part].body.size(), kBotBodyLimit);
    }
    ASSERT_FALSE(cards.empty()) << result.err;
    if (setting.ends_with("ja_jp")) {
      EXPECT_THAT(cards[0]["card"]["header"]["title"]["i18n"]["zh_cn"].get<std::string>(),
                  testing::EndsWith("（第 1 张，共 " + std::to_string(cards.size()) + " 张）"));
      EXPECT_THAT(cards[0]["card"]["header"]["title"]["i18n"]["en_us"].get<std::string>(),
                  testing::EndsWith(" (1 of " + std::to_string(cards.size()) + ")"));
    }
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_GT(parts[1], parts[0]);
}

}  // namespace
}  // namespace systemtest
