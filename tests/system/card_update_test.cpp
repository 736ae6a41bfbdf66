// What a later publication of a finding does to its card, and the line an
// update adds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "lib/CardRules.h"
#include "lib/CardUpdate.h"
#include "platform/timetext/timetext.h"

namespace {

constexpr std::int64_t kNow = 1'713'842'380;  // 2024-04-23 03:19:40 UTC
constexpr std::int64_t kDay = 86'400;

TEST(DecideCard, UpdatesUnlessTheUpdateCannotDo) {
  const StoredFinding shown{.messageId = "om_1",
                            .shown = {.updatedAtMs = 1000, .count = 1, .severity = 5},
                            .sentAt = kNow - kDay};
  struct Case {
    const char* name;
    StoredFinding stored;
    ShownFinding publication;
    CardAction action;
  };
  auto with = [&](auto change) {
    StoredFinding stored = shown;
    change(stored);
    return stored;
  };
  const Case cases[] = {
      {"newer", shown, {.updatedAtMs = 2000, .count = 2, .severity = 5}, CardAction::Update},
      {"the_same_again",
       shown,
       {.updatedAtMs = 1000, .count = 1, .severity = 5},
       CardAction::Nothing},
      {"older", shown, {.updatedAtMs = 500, .count = 3, .severity = 8}, CardAction::Nothing},
      {"shown_in_a_digest",
       with([](StoredFinding& s) { s.digest = true; }),
       {.updatedAtMs = 2000, .severity = 5},
       CardAction::NewCard},
      {"fourteen_days_old",
       with([](StoredFinding& s) { s.sentAt = kNow - 14 * kDay; }),
       {.updatedAtMs = 2000, .severity = 5},
       CardAction::NewCard},
      {"a_second_short_of_fourteen_days",
       with([](StoredFinding& s) { s.sentAt = kNow - 14 * kDay + 1; }),
       {.updatedAtMs = 2000, .severity = 5},
       CardAction::Update},
      {"into_a_higher_band", shown, {.updatedAtMs = 2000, .severity = 7}, CardAction::NewCard},
      {"higher_within_its_band", shown, {.updatedAtMs = 2000, .severity = 6.9}, CardAction::Update},
      {"into_a_lower_band", shown, {.updatedAtMs = 2000, .severity = 2}, CardAction::Update},
      {"mention_reached",
       shown,
       {.updatedAtMs = 2000, .severity = 5, .mentioned = true},
       CardAction::NewCard},
      {"mentioned_already",
       with([](StoredFinding& s) { s.shown.mentioned = true; }),
       {.updatedAtMs = 2000, .severity = 5, .mentioned = true},
       CardAction::Update},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideCard(c.stored, c.publication, kNow).action, c.action) << c.name;
  }
}

TEST(UpdateLine, SaysWhenAndHowOftenAfterTheCardsOwnElement) {
  setenv("TZ", "UTC0", 1);
  tzset();
  CardMessage card;
  card.Card.Elements = {TextElement("own"), TextElement("details")};
  AddUpdateLine(
      card, {.count = 4, .firstSeen = "2024-04-23T03:00:00Z", .lastSeen = "2024-04-23T03:15:00Z"},
      kNow, {});
  ASSERT_EQ(card.Card.Elements.size(), 3u);
  EXPECT_EQ(card.Card.Elements[1].Text.Content,
            "Updated 2024-04-23 03:19:40 UTC: seen 4 times, first 2024-04-23T03:00:00Z, last "
            "2024-04-23T03:15:00Z");
  EXPECT_EQ(card.Card.Elements[2].Text.Content, "details");
}

// A card in several languages gets the line in each, its times in the
// card's zone as the details show theirs.
TEST(UpdateLine, InEachLanguageOfTheCardItsTimesInTheCardsZone) {
  const auto shanghai = timetext::LoadZone("Asia/Shanghai");
  if (!shanghai) GTEST_SKIP() << "no zone data for Asia/Shanghai here";
  const std::vector<CardLanguage> languages = {{.locale = Locale::ZhCn, .zone = &*shanghai},
                                               {.locale = Locale::EnUs, .zone = &*shanghai}};
  CardMessage card;
  card.Card.I18n = {{.Locale = "zh_cn", .Title = "t", .Elements = {TextElement("own")}},
                    {.Locale = "en_us", .Title = "t", .Elements = {TextElement("own")}}};
  AddUpdateLine(
      card, {.count = 4, .firstSeen = "2024-04-23T03:00:00Z", .lastSeen = "2024-04-23T03:15:00Z"},
      kNow, languages);
  ASSERT_EQ(card.Card.I18n[0].Elements.size(), 2u);
  EXPECT_EQ(card.Card.I18n[0].Elements[1].Text.Content,
            "更新于 2024-04-23 11:19:40 CST：共发现 4 次，首次 2024-04-23 11:00:00 CST，最近 "
            "2024-04-23 11:15:00 CST");
  EXPECT_EQ(card.Card.I18n[1].Elements[1].Text.Content,
            "Updated 2024-04-23 11:19:40 CST: seen 4 times, first 2024-04-23 11:00:00 CST, last "
            "2024-04-23 11:15:00 CST");
}

}  // namespace
