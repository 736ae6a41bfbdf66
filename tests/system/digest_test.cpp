// Digest cards: one entry per finding with its essentials, shown literally,
// the entries ordered by severity, and cards split to the size bound.
#include "lib/Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/JsonHandle.h"
#include "platform/json/reader.h"

namespace {

// An event in us-east-1 of account 111122223333 whose finding has these
// members (a JSON object's inside) besides its ID.
std::string EventWith(const std::string& detailMembers) {
  return R"({"detail-type":"GuardDuty Finding","account":"111122223333","region":"us-east-1",)"
         R"("detail":{"id":"f1",)" +
         detailMembers + "}}";
}

std::string EntryText(const std::string& eventText) {
  auto document = json::Parse(eventText);
  EXPECT_TRUE(document) << eventText;
  if (!document) return {};
  auto event = ProcessJSON(*document);
  EXPECT_TRUE(event) << eventText;
  if (!event) return {};
  DigestEntry entry = MakeDigestEntry(*event, event->Detail.Severity, json::Cursor{&*document, 0});
  EXPECT_EQ(entry.element.Tag, "div");
  EXPECT_EQ(entry.element.Text.Tag, "lark_md");
  return entry.element.Text.Content;
}

const std::string kLink =
    "[Console](https://console.aws.amazon.com/guardduty/home?region=us-east-1"
    "#/findings?search=id%3Df1)";

TEST(DigestEntry, TheEssentialsOfEachKindOfFinding) {
  struct Case {
    std::string name;
    std::string detail;
    std::string text;
  };
  const Case cases[] = {
      {"instance: its ID",
       R"("type":"Backdoor:EC2/C&CActivity.B","severity":8,"accountId":"444455556666",)"
       R"("resource":{"resourceType":"Instance","instanceDetails":{"instanceId":"i-0abc",)"
       R"("instanceType":"t3.micro"}},"service":{"count":3})",
       "**High 8** · Backdoor:EC2/C&CActivity.B\n"
       "Account 444455556666 · us-east-1 · Instance (i-0abc) · Count 3 · " +
           kLink + "\n"},
      {"buckets: the first identity line",
       R"("type":"Policy:S3/BucketBlockPublicAccessDisabled","severity":2.5,)"
       R"("resource":{"resourceType":"S3Bucket","s3BucketDetails":[{"name":"<logs>","type":"Source"},)"
       R"({"name":"more"}]},"service":{"count":1})",
       "**Low 2.5** · Policy:S3/BucketBlockPublicAccessDisabled\n"
       "Account 111122223333 · us-east-1 · S3Bucket (Bucket: &#60;logs&#62; (Source)) · " +
           kLink + "\n"},
      {"access key",
       R"("type":"UnauthorizedAccess:IAMUser/MaliciousIPCaller","severity":5,)"
       R"("resource":{"resourceType":"AccessKey","accessKeyDetails":{"userName":"alice",)"
       R"("accessKeyId":"AKIAEXAMPLE"}})",
       "**Medium 5** · UnauthorizedAccess:IAMUser/MaliciousIPCaller\n"
       "Account 111122223333 · us-east-1 · AccessKey (User Name: alice) · " +
           kLink + "\n"},
      {"a kind without identity lines, in another region",
       R"("type":"T","severity":7,"region":"cn-north-1","resource":{"resourceType":"Other"})",
       "**High 7** · T\nAccount 111122223333 · cn-north-1 · Other · "
       "[Console](https://console.amazonaws.cn/guardduty/home?region=cn-north-1"
       "#/findings?search=id%3Df1)\n"},
      {"no console in the partition, no resource type",
       R"("type":"T","severity":4,"region":"us-iso-east-1")",
       "**Medium 4** · T\nAccount 111122223333 · us-iso-east-1\n"},
      {"text of the finding shown literally",
       R"json("type":"<at id=all></at>","severity":7,"resource":{"resourceType":"[x](y)",)json"
       R"("s3BucketDetails":[{"name":"<b>"}]})",
       "**High 7** · &#60;at id=all&#62;&#60;/at&#62;\n"
       "Account 111122223333 · us-east-1 · &#91;x&#93;(y) · " +
           kLink + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryText(EventWith(c.detail)), c.text) << c.name;
}

TEST(DigestEntry, BoundedLikeTheDetails) {
  // Without account, region or ID: nothing of them shows.
  EXPECT_EQ(EntryText(R"({"detail":{"type":"T","severity":1}})"), "**Low 1** · T\n");

  const std::string longType(300, 'T');
  const std::string text = EntryText(EventWith(R"("type":")" + longType + R"(","severity":7)"));
  EXPECT_NE(text.find(std::string(255, 'T') + "\xE2\x80\xA6\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(256, 'T')), std::string::npos);
}

DigestEntry Entry(double severity, const std::string& text) {
  return {.severity = severity,
          .element = {.Tag = "div", .Text = {.Tag = "lark_md", .Content = text}}};
}

TEST(DigestCards, HighestSeverityFirstThenAsReceived) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DigestEntry> entries = {Entry(4, "a"), Entry(nan, "b"), Entry(8, "c"),
                                            Entry(4, "d"), Entry(8.5, "e"), Entry(2, "f")};
  auto cards = DigestCards(entries, {});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].entries, (std::vector<std::size_t>{4, 2, 0, 3, 5, 1}));
  const CardMessage& card = cards[0].card;
  EXPECT_EQ(card.MsgType, "interactive");
  EXPECT_TRUE(card.Card.Config.WideScreenMode);
  EXPECT_EQ(card.Card.Header.Title.Tag, "markdown");
  EXPECT_EQ(card.Card.Header.Title.Content, "6 GuardDuty findings");
  EXPECT_EQ(card.Card.Header.Template, "red");
  ASSERT_EQ(card.Card.Elements.size(), 6u);
  EXPECT_EQ(card.Card.Elements[0].Text.Content, "e");
  EXPECT_EQ(card.Card.Elements[5].Text.Content, "b");

  EXPECT_EQ(DigestCards({Entry(5, "x"), Entry(4, "y")}, {})[0].card.Card.Header.Template, "yellow");
  EXPECT_EQ(DigestCards({Entry(nan, "x"), Entry(1, "y")}, {})[0].card.Card.Header.Template, "blue");
}

// The signature adds "timestamp" and "sign" in front of the members.
std::size_t PostedSize(const CardMessage& card) {
  const std::string signature =
      R"("timestamp":"1700000000","sign":")" + std::string(44, 's') + R"(",)";
  return EncodeJson(card).size() + signature.size();
}

// Entries of the largest size a finding can give them (every value at its
// bound of characters that JSON writes longest) split into cards within the
// bound, each entry in exactly one, each card coloured by its own highest.
TEST(DigestCards, SplitWithinTheBoundAsPosted) {
  std::string worst;
  for (int value = 0; value < 6; ++value) worst += std::string(256, '<') + " · ";
  std::vector<DigestEntry> entries;
  for (int i = 0; i < 25; ++i) entries.push_back(Entry(i < 5 ? 8 : 2, worst));
  auto cards = DigestCards(entries, {});
  ASSERT_GT(cards.size(), 1u);
  std::vector<int> seen(entries.size(), 0);
  for (std::size_t part = 0; part < cards.size(); ++part) {
    const CardMessage& card = cards[part].card;
    EXPECT_LE(PostedSize(card), kMaxDigestBytes) << part;
    EXPECT_EQ(card.Card.Header.Title.Content,
              std::to_string(cards[part].entries.size()) + " GuardDuty findings (" +
                  std::to_string(part + 1) + " of " + std::to_string(cards.size()) + ")");
    for (const std::size_t entry : cards[part].entries) ++seen[entry];
  }
  EXPECT_EQ(cards.front().card.Card.Header.Template, "red");
  EXPECT_EQ(cards.back().card.Card.Header.Template, "blue");
  for (const int times : seen) EXPECT_EQ(times, 1);
}

// The mention ends each card that lists a finding at its level, and only
// those, and takes its share of the bound: three of these entries fill a
// card, two and the mention of twenty long IDs do.
TEST(DigestCards, EachCardThatListsASevereFindingEndsWithTheMention) {
  Mention mention{.ids = {}, .level = 8};
  for (int i = 0; i < 20; ++i) mention.ids.push_back(std::string(100, 'a' + i));
  const Element mentionElement = *MentionElement(mention, 8);
  const std::vector<double> severities = {2, 8, 2, 8, 2, 8, 2, 7.9};
  std::vector<DigestEntry> entries;
  for (const double severity : severities)
    entries.push_back(Entry(severity, std::string(900, '<')));
  auto cards = DigestCards(entries, mention);
  std::vector<int> seen(entries.size(), 0);
  std::size_t mentioning = 0;
  for (const DigestCard& digest : cards) {
    EXPECT_LE(PostedSize(digest.card), kMaxDigestBytes);
    const bool severe = std::ranges::any_of(
        digest.entries, [&](std::size_t entry) { return severities[entry] >= 8; });
    const auto& elements = digest.card.Card.Elements;
    EXPECT_EQ(elements.size(), digest.entries.size() + (severe ? 1 : 0));
    EXPECT_EQ(elements.back().Text.Content == mentionElement.Text.Content, severe);
    mentioning += severe;
    for (const std::size_t entry : digest.entries) ++seen[entry];
  }
  // Three severe findings: two with the mention fill the first card.
  EXPECT_EQ(mentioning, 2u);
  EXPECT_GT(cards.size(), 2u);
  for (const int times : seen) EXPECT_EQ(times, 1);

  // Nobody named, or no finding at the level: the cards as without.
  for (const Mention& none : {Mention{}, Mention{.ids = {"all"}, .level = 9}}) {
    auto plain = DigestCards(entries, none);
    for (const DigestCard& digest : plain) {
      EXPECT_EQ(digest.card.Card.Elements.size(), digest.entries.size());
    }
  }
}

TEST(StormDigestSetting, OffOrAWholeNumberFromTwo) {
  EXPECT_EQ(ParseStormDigest(""), 0);
  EXPECT_EQ(ParseStormDigest("off"), 0);
  EXPECT_EQ(ParseStormDigest("2"), 2);
  EXPECT_EQ(ParseStormDigest("25"), 25);
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"0", R"("0")"},   {"1", R"("1")"},     {"OFF", R"("OFF")"},
      {"-3", R"("-3")"}, {"+3", R"("+3")"},   {" 3", R"(" 3")"},
      {"3 ", R"("3 ")"}, {"3.0", R"("3.0")"}, {"99999999999", R"("99999999999")"},
      {"on", R"("on")"}};
  for (const auto& [value, quoted] : bad) {
    auto parsed = ParseStormDigest(value);
    ASSERT_FALSE(parsed) << value;
    EXPECT_EQ(parsed.error().kind, "ConfigError");
    EXPECT_EQ(parsed.error().message,
              "STORM_DIGEST: " + std::string(quoted) + " is not off or a whole number from 2");
  }
}

}  // namespace
