// The table of settings: each variable read into its own text, its default
// where it is unset or empty, and the defaults as the checks take them.
#include "lib/Configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/Mention.h"

namespace {

// Sets the table's variables for one test, and puts back what was there.
class SettingsTable : public testing::Test {
 protected:
  void SetUp() override {
    for (const Setting& setting : Settings()) {
      const char* value = std::getenv(setting.name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < Settings().size(); ++i) {
      if (saved_[i]) {
        setenv(Settings()[i].name, saved_[i]->c_str(), 1);
      } else {
        unsetenv(Settings()[i].name);
      }
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(SettingsTable, ReadsEachVariableIntoItsOwnTextAndUnsetOrEmptyAsItsDefault) {
  for (const Setting& setting : Settings()) setenv(setting.name, setting.name, 1);
  const Configuration set = ReadConfiguration();
  for (const Setting& setting : Settings()) EXPECT_EQ(set.*setting.text, setting.name);

  for (const bool empty : {true, false}) {
    for (const Setting& setting : Settings()) {
      if (empty) {
        setenv(setting.name, "", 1);
      } else {
        unsetenv(setting.name);
      }
    }
    const Configuration config = ReadConfiguration();
    for (const Setting& setting : Settings()) {
      EXPECT_EQ(config.*setting.text, setting.fallback) << setting.name;
    }
  }
}

// Only ALERT_LEVEL is required; the other defaults give Feishu's host, a
// custom bot's limits, plain cards, no mention (from High) and no digest.
TEST_F(SettingsTable, TheDefaultsPassTheirChecks) {
  for (const Setting& setting : Settings()) unsetenv(setting.name);
  setenv("ALERT_LEVEL", "4", 1);
  auto settings = CheckDelivery(ReadConfiguration());
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->host, "open.feishu.cn");
  ASSERT_EQ(settings->windows.size(), 2U);
  EXPECT_EQ(settings->windows[0].count, 5);
  EXPECT_EQ(settings->windows[1].span, std::chrono::seconds(60));
  EXPECT_FALSE(settings->cardDetails);
  EXPECT_TRUE(settings->mention.ids.empty());
  EXPECT_EQ(settings->mention.level, kDefaultMentionLevel);
  EXPECT_EQ(settings->stormDigest, 0);
}

}  // namespace
