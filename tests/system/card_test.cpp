// Card assembly and the card's JSON text.
#include "lib/Card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "alert/GeneralAlert.h"
#include "lib/CardFit.h"
#include "lib/CardTexts.h"
#include "lib/Element.h"
#include "lib/JsonHandle.h"
#include "lib/Mention.h"
#include "resources/CardJson.h"

namespace {

Event FindingWithResource(const std::string& resource) {
  auto event = ProcessJSON(R"({"detail":{"type":"Recon:EC2/PortProbeUnprotectedPort","resource":)" +
                           resource + "}}");
  EXPECT_TRUE(event) << event.error().message;
  return event.value_or(Event{});
}

TEST(CardJson, WorkedExampleByteForByte) {
  CardMessage card;
  card.MsgType = "interactive";
  card.Card.Config.WideScreenMode = true;
  card.Card.Header.Title = {"markdown", "Example:Finding/Sample"};
  card.Card.Header.Template = "yellow";
  card.Card.Elements.push_back({"div", {"lark_md", "first line\nA & B <ok> \"quoted\"\n"}});
  EXPECT_EQ(EncodeJson(card),
            R"({"msg_type":"interactive","card":{"config":{"wide_screen_mode":true},)"
            R"("header":{"title":{"tag":"markdown","content":"Example:Finding/Sample"},)"
            R"("template":"yellow"},"elements":[{"tag":"div","text":{"tag":"lark_md",)"
            R"("content":"first line\nA \u0026 B \u003cok\u003e \"quoted\"\n"}}]}})");
}

TEST(CardJson, EmptyCardKeepsEveryMemberAndNullElements) {
  EXPECT_EQ(EncodeJson(CardMessage{}),
            R"({"msg_type":"","card":{"config":{"wide_screen_mode":false},)"
            R"("header":{"title":{"tag":"","content":""},"template":""},"elements":null}})");
}

TEST(CardJson, ElementsInOrderAndTextsEscaped) {
  CardMessage card;
  card.Card.Elements.push_back({"a", {"t", "\t\x1f/\x7f\xC3\xA9\xE2\x80\xA8\\"}});
  card.Card.Elements.push_back({"b",
                                {"t",
                                 "\xFF"
                                 "a\xEF\xBF\xBD"}});
  std::string text = EncodeJson(card);
  EXPECT_NE(text.find(R"("elements":[{"tag":"a","text":{"tag":"t","content":"\t\u001f/)"
                      "\x7f\xC3\xA9\\u2028\\\\\"}},{\"tag\":\"b\",\"text\":{\"tag\":\"t\","
                      "\"content\":\"\\ufffda\xEF\xBF\xBD\"}}]"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
}

TEST(CardAssembly, HeaderColourFollowsTheSeverityBounds) {
  const std::pair<double, std::string_view> cases[] = {{7, "red"},    {6.9, "yellow"},
                                                       {4, "yellow"}, {3.9, "blue"},
                                                       {-1, "blue"},  {std::nan(""), "blue"}};
  for (auto [severity, colour] : cases) {
    CardMessage card;
    testing::internal::CaptureStdout();
    ProcCard(FindingWithResource(R"({"resourceType":"S3Bucket"})"), card, severity);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(card.Card.Header.Template, colour) << severity;
  }
}

TEST(CardAssembly, FillsHeaderAndAppendsOneElement) {
  CardMessage card;
  card.Card.Elements.push_back({"earlier", {}});
  testing::internal::CaptureStdout();
  ProcCard(FindingWithResource(R"({"resourceType":"S3Bucket"})"), card, 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ResourceType:  S3Bucket\n");
  EXPECT_EQ(card.MsgType, "interactive");
  EXPECT_TRUE(card.Card.Config.WideScreenMode);
  EXPECT_EQ(card.Card.Header.Title.Tag, "markdown");
  EXPECT_EQ(card.Card.Header.Title.Content, "Recon:EC2/PortProbeUnprotectedPort");
  ASSERT_EQ(card.Card.Elements.size(), 2u);
  EXPECT_EQ(card.Card.Elements[0].Tag, "earlier");
  EXPECT_EQ(card.Card.Elements[1].Tag, "div");
  EXPECT_EQ(card.Card.Elements[1].Text.Tag, "lark_md");
  EXPECT_TRUE(card.Card.Elements[1].Text.Content.starts_with("[+] ** Type**:   "));
}

TEST(CardAssembly, ResourceTypeChoosesTheFormAndPrintsItsLines) {
  struct Case {
    std::string resource;
    std::string printed;
    bool instanceForm;
    bool emptyContent;
  };
  const Case cases[] = {
      {"{}", "Missing or invalid resourceType\n", false, true},
      {"null", "Missing or invalid resourceType\n", false, true},
      {R"({"resourceType":"Instance"})",
       "ResourceType:  Instance\nFailed to process EC2 alert:  missing or invalid "
       "instanceDetails\n",
       false, true},
      {R"({"resourceType":"Instance","instanceDetails":{}})", "ResourceType:  Instance\n", true,
       false},
      {R"({"resourceType":"instance","instanceDetails":{}})", "ResourceType:  instance\n", false,
       false},
      {R"({"resourceType":"Instance ","instanceDetails":{}})", "ResourceType:  Instance \n", false,
       false},
      {R"({"resourceType":""})", "ResourceType:  \n", false, false},
  };
  for (const Case& c : cases) {
    Element element;
    testing::internal::CaptureStdout();
    ProcElement(FindingWithResource(c.resource), element);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.resource;
    EXPECT_EQ(element.Tag, "div");
    EXPECT_EQ(element.Text.Tag, "lark_md");
    EXPECT_EQ(element.Text.Content.empty(), c.emptyContent) << c.resource;
    EXPECT_EQ(element.Text.Content.find("Instance ID") != std::string::npos, c.instanceForm)
        << c.resource;
  }
}

// The description cut in whole characters and entities, "…" counted in;
// where it cannot bring the card within the limit, the card is left as it
// is, or keeps only the ellipsis: the cut always ends.
TEST(CardFit, CutsNoFurtherThanTheDescriptionGoes) {
  const std::string label = "[+] ** Description**:    ";
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string content;
    std::size_t under;  // how far below the card's size the limit is
    std::string cut;
  };
  const Case cases[] = {
      {"", 1, ""},                                          // the body failed: no description
      {"[+] ** Type**:   T\n", 1, "[+] ** Type**:   T\n"},  // no description line
      {label + "ab\n", 1, label + "ab\n"},                  // the ellipsis would be longer
      {label + "abcdefgh\n", 100, label + ellipsis + "\n"},
      {label + "abcdefgh\n", 4, label + "a" + ellipsis + "\n"},        // 4 bytes less, "…" in
      {label + "&#60;&#60;\n", 1, label + "&#60;" + ellipsis + "\n"},  // an entity whole
      {label + "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\n", 1,
       label + "\xE4\xB8\xAD" + ellipsis + "\n"},
  };
  for (const Case& c : cases) {
    CardMessage card;
    card.Card.Elements.push_back({"div", {"lark_md", c.content}});
    CardMessage cut = card;
    cut.Card.Elements[0].Text.Content = c.cut;
    EXPECT_EQ(EncodeWithinLimit(card, EncodeJson(card).size() - c.under), EncodeJson(cut))
        << c.content;
  }
}

// Each text of the table once, in every language; the Chinese and
// Japanese differ from the English where a word is translated.
TEST(CardTexts, EveryRowHasEveryLanguageAndEachEnglishTextOnce) {
  std::set<std::string_view> english;
  for (const CardText& text : CardTexts()) {
    SCOPED_TRACE(text.enUs);
    EXPECT_TRUE(english.insert(text.enUs).second);
    for (const std::string_view translated : {text.zhCn, text.zhHk, text.zhTw, text.jaJp}) {
      EXPECT_FALSE(translated.empty());
      // A value's place stands in every language alike.
      for (const std::string_view mark : {"{1}", "{2}"}) {
        EXPECT_EQ(translated.find(mark) == std::string_view::npos,
                  text.enUs.find(mark) == std::string_view::npos)
            << mark;
      }
    }
    EXPECT_EQ(Translate(text.enUs, Locale::EnUs), text.enUs);
    EXPECT_EQ(Translate(text.enUs, Locale::ZhCn), text.zhCn);
    EXPECT_EQ(Translate(text.enUs, Locale::JaJp), text.jaJp);
  }
  // A text the table lacks shows as it is.
  EXPECT_EQ(Translate("Not in the table", Locale::ZhCn), "Not in the table");
  EXPECT_EQ(FillText(Translate(" ({1} of {2})", Locale::ZhCn), {"1", "3"}), "（第 1 张，共 3 张）");
}

TEST(CardTexts, LanguagesKeepTheirOrder) {
  const std::pair<std::string_view, std::vector<Locale>> cases[] = {
      {"", {Locale::EnUs}},
      {"en_us", {Locale::EnUs}},
      {"zh_cn,en_us", {Locale::ZhCn, Locale::EnUs}},
      {"ja_jp,zh_tw,zh_hk,en_us,zh_cn",
       {Locale::JaJp, Locale::ZhTw, Locale::ZhHk, Locale::EnUs, Locale::ZhCn}},
      {"zh_cn", {Locale::ZhCn}},
  };
  for (const auto& [text, locales] : cases) {
    auto parsed = ParseCardLanguages(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, locales) << text;
  }
  for (const std::string_view text : {"EN_US", "en", "zh_cn,,en_us", " en_us", "ko_kr"}) {
    auto parsed = ParseCardLanguages(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, "ConfigError");
  }
}

// A card in several languages: each language's description cut alike, by
// an equal share, so that every reader sees the same start of it; the
// mention of everyone left out of each.
TEST(CardFit, CutsTheDescriptionOfEveryLanguageAlike) {
  const std::string description(3000, 'd');
  CardMessage card;
  SetCardFrame(card);
  for (const Locale locale : {Locale::ZhCn, Locale::EnUs, Locale::JaJp}) {
    std::string content = "[+] ** Type**:   T\n" + DescriptionLabel(locale) + description + "\n";
    card.Card.I18n.push_back({.Locale = std::string(LocaleName(locale)),
                              .Title = "T",
                              .Elements = {TextElement(content), TextElement("<at id=all></at>")}});
  }
  const std::size_t limit = EncodeJson(card).size() - 1000;
  const std::string encoded = EncodeWithinLimit(card, limit);
  EXPECT_LE(encoded.size(), limit);
  EXPECT_GT(encoded.size(), limit - 3 * 4);
  // 1000 bytes in all: a third of it, and room for the ellipsis, from each
  // (its newline as the JSON text writes it).
  const std::string kept = description.substr(0, 3000 - 334 - 3) + "\xE2\x80\xA6\\n";
  for (const std::string label : {DescriptionLabel(Locale::ZhCn), DescriptionLabel(Locale::EnUs),
                                  DescriptionLabel(Locale::JaJp)}) {
    EXPECT_NE(encoded.find(label + kept), std::string::npos) << label;
  }
  auto without = WithoutMentionOfEveryone(card);
  ASSERT_TRUE(without);
  for (const LocaleContent& locale : without->Card.I18n) EXPECT_EQ(locale.Elements.size(), 1u);
  card.Card.I18n.back().Elements.pop_back();  // one language without it: not a card that mentions
  EXPECT_FALSE(WithoutMentionOfEveryone(card));
}

}  // namespace
