// Mentions through the built function: a card whose severity reaches
// MENTION_LEVEL ends with the element that mentions MENTION, after every
// other element, and so does a digest that lists such a finding; below it
// the card is byte for byte the one without; a malformed value (a union ID
// among them) fails every invocation. A card that mentions everyone and is
// refused by a code that lays the refusal on it is posted again without the
// mention.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/system/bootstrap_harness.h"

namespace systemtest {
namespace {

using testsupport::Operation;
using testsupport::QueuedInvocation;

// The Lambda finding, which has details and a button with CARD_DETAILS=on.
constexpr char kFinding[] = "tests/system/data/findings/lambda-c2-activity.json";

// From below the default level to the top of Critical.
const std::vector<double> kSeverities = {0, 4.9, 5, 6.9, 7, 8, 10};

std::string FindingAt(double severity) {
  auto event = nlohmann::ordered_json::parse(SourceFile(kFinding));
  event["detail"]["severity"] = severity;
  return event.dump();
}

std::vector<QueuedInvocation> AtEachSeverity() {
  std::vector<QueuedInvocation> invocations;
  for (double severity : kSeverities) {
    invocations.push_back(
        testsupport::QueuedPayload(std::to_string(severity), SnsPayload(FindingAt(severity))));
  }
  return invocations;
}

// One batch of the buffer queue, a message for each finding.
QueuedInvocation Batch(const std::vector<std::string>& findings) {
  std::vector<std::string> bodies;
  for (const std::string& finding : findings) bodies.push_back(QueuedNotificationBody(finding));
  return testsupport::QueuedPayload("batch", SqsPayload(bodies));
}

// IDs u1, u2, ... of `count`.
std::vector<std::string> NumberedIds(int count) {
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) {
    // Appended, not `"u" + ...`: g++ 12 sees a false overlap in that form.
    std::string id = "u";
    id += std::to_string(i);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string Joined(const std::vector<std::string>& ids, std::string_view separator) {
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += separator;
    text += id;
  }
  return text;
}

// The mention element as the card's JSON text carries it ('<' and '>'
// written as \u003c and \u003e).
std::string MentionJson(const std::vector<std::string>& ids) {
  std::vector<std::string> mentions;
  for (const std::string& id : ids)
    mentions.push_back(R"(\u003cat id=)" + id + R"(\u003e\u003c/at\u003e)");
  return R"({"tag":"div","text":{"tag":"lark_md","content":")" + Joined(mentions, " ") + R"("}})";
}

// The card without a mention, with `element` appended to its elements.
std::string WithElement(const std::string& plainBody, const std::string& element) {
  EXPECT_TRUE(plainBody.ends_with("}]}}")) << plainBody;
  return plainBody.substr(0, plainBody.size() - 3) + "," + element + "]}}";
}

class Mentions : public BootstrapTest {
 protected:
  // The cards posted for each of kSeverities, ALERT_LEVEL 0, unpaced.
  std::vector<std::string> Cards(std::vector<std::string> extra) {
    SetUp();
    extra.push_back("WEBHOOK_RATE_LIMIT=off");
    auto result = Run(AtEachSeverity(), Environment("0", extra));
    std::vector<std::string> bodies;
    for (const auto& request : webhook_->Requests()) bodies.push_back(request.body);
    EXPECT_EQ(bodies.size(), kSeverities.size()) << result.err;
    return bodies;
  }

  // The digest cards posted for one batch of findings, STORM_DIGEST=2, the
  // webhook answering with `script`.
  std::vector<std::string> Digests(const std::vector<std::string>& findings,
                                   std::vector<std::string> extra,
                                   std::vector<testsupport::ScriptedResponse> script = {}) {
    SetUp();
    webhook_->SetScript(std::move(script));
    extra.insert(extra.end(), {"STORM_DIGEST=2", "WEBHOOK_RATE_LIMIT=off"});
    result_ = Run({Batch(findings)}, Environment("0", extra));
    std::vector<std::string> bodies;
    for (const auto& request : webhook_->Requests()) bodies.push_back(request.body);
    EXPECT_FALSE(bodies.empty()) << result_.err;
    return bodies;
  }

  testsupport::ProcessResult result_;
};

TEST_F(Mentions, ACardFromTheLevelUpEndsWithTheMentionAndBelowItIsAsWithout) {
  const std::vector<std::string> twenty = NumberedIds(20);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> ids;  // whom the element mentions
    double from;                   // the lowest severity whose card mentions them
  };
  const double never = 11;
  const Case cases[] = {
      {"everyone_from_high_by_default", {"MENTION=all"}, {"all"}, 7},
      {"everyone_empty_level", {"MENTION=all", "MENTION_LEVEL="}, {"all"}, 7},
      {"ids_from_medium",
       {"MENTION=ou_7d8a6e6df7621556ce0d21922b676706,u-2_B", "MENTION_LEVEL=5"},
       {"ou_7d8a6e6df7621556ce0d21922b676706", "u-2_B"},
       5},
      {"twenty_ids_hexadecimal_level",
       {"MENTION=" + Joined(twenty, ","), "MENTION_LEVEL=0x1.cp2"},
       twenty,
       7},
      {"nan_level_every_card", {"MENTION=all", "MENTION_LEVEL=NaN"}, {"all"}, 0},
      {"infinite_level_no_card", {"MENTION=all", "MENTION_LEVEL=+Inf"}, {"all"}, never},
      {"nobody_named", {"MENTION_LEVEL=0"}, {}, never},
  };
  for (const char* details : {"CARD_DETAILS=off", "CARD_DETAILS=on"}) {
    const auto plain = Cards({details});
    ASSERT_EQ(plain.size(), kSeverities.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + details);
      std::vector<std::string> env = c.env;
      env.push_back(details);
      const auto cards = Cards(env);
      ASSERT_EQ(cards.size(), kSeverities.size());
      for (size_t i = 0; i < kSeverities.size(); ++i) {
        SCOPED_TRACE(kSeverities[i]);
        if (kSeverities[i] < c.from) {
          EXPECT_EQ(cards[i], plain[i]);
        } else {
          EXPECT_EQ(cards[i], WithElement(plain[i], MentionJson(c.ids)));
        }
      }
    }
  }
}

// A digest mentions them when any finding it lists reaches the level, after
// its entries; when none does, it is byte for byte the digest without.
TEST_F(Mentions, ADigestMentionsThemWhenAnyOfItsFindingsReachesTheLevel) {
  struct Case {
    const char* name;
    std::vector<double> severities;
    std::vector<std::string> env;
    std::vector<std::string> ids;  // whom the digest mentions; empty: nobody
  };
  const Case cases[] = {
      {"below", {4.9, 6.9, 0}, {"MENTION=all"}, {}},
      {"one_at_the_level", {2, 7}, {"MENTION=all"}, {"all"}},
      {"above", {8, 5, 10}, {"MENTION=all", "CARD_DETAILS=on"}, {"all"}},
      {"ids_from_medium", {5, 4.9}, {"MENTION=ou_a,u-2", "MENTION_LEVEL=5"}, {"ou_a", "u-2"}},
      {"ids_below_medium", {4.9, 4}, {"MENTION=ou_a,u-2", "MENTION_LEVEL=5"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> findings;
    for (double severity : c.severities) findings.push_back(FindingAt(severity));
    std::vector<std::string> without;
    std::ranges::copy_if(c.env, std::back_inserter(without),
                         [](const std::string& entry) { return !entry.starts_with("MENTION"); });
    const auto plain = Digests(findings, without);
    const auto cards = Digests(findings, c.env);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], c.ids.empty() ? plain[0] : WithElement(plain[0], MentionJson(c.ids)));
  }
}

// Digests split past the bound: each part is judged by the findings it
// lists, so the mention lands with the severe ones, and counts in its bound.
TEST_F(Mentions, EachPartOfASplitDigestIsJudgedByItsOwnFindings) {
  const std::string hostile(256, '<');
  std::vector<std::string> findings;
  for (int i = 0; i < 10; ++i) {
    findings.push_back(Finding(R"("type":")" + hostile + R"(","severity":)" +
                               std::to_string(8 - i % 3) + R"(,"accountId":")" + hostile +
                               R"(","resource":{"resourceType":")" + hostile + R"("})"));
  }
  const std::string mention = MentionJson({"all"});
  const auto cards = Digests(findings, {"MENTION=all", "MENTION_LEVEL=8", "WEBHOOK_SECRET=s3cret"});
  ASSERT_GT(cards.size(), 2u);
  std::size_t mentioning = 0;
  for (const std::string& body : cards) {
    EXPECT_LE(body.size(), std::size_t{18} * 1024);
    auto elements = nlohmann::json::parse(body, nullptr, false)["card"]["elements"];
    const bool severe = std::ranges::any_of(elements, [](const nlohmann::json& element) {
      const std::string text = element["text"]["content"];
      return text.starts_with("**High 8**");
    });
    EXPECT_EQ(body.ends_with(mention + "]}}"), severe) << body;
    mentioning += severe;
  }
  // Two of these entries fill a part: the four at the level fill two parts.
  EXPECT_EQ(mentioning, 2u);
}

// Open IDs and user IDs (the tenant's own, of any form but a union ID's)
// are taken, each mentioned as written.
TEST_F(Mentions, OpenIdsAndUserIdsAreTaken) {
  const std::vector<std::vector<std::string>> cases = {
      {"ou_7d8a6e6df7621556ce0d21922b676706"},
      {"6a2b1c3d"},
      {"on"},
      {"on-call", "onboarding_1", "ON_X", "ou_a"},
  };
  for (const auto& ids : cases) {
    const std::string mention = Joined(ids, ",");
    SCOPED_TRACE(mention);
    SetUp();
    auto result = Run({AtEachSeverity()[5]}, Environment("0", {"MENTION=" + mention}));
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), 1u) << result.err;
    EXPECT_TRUE(requests[0].body.ends_with("," + MentionJson(ids) + "]}}")) << requests[0].body;
  }
}

TEST_F(Mentions, AMalformedValueFailsEveryInvocationQuotingIt) {
  const std::string notIds =
      " is not all or IDs separated by commas, each of letters, digits, _ and -";
  const std::string twentyOne = Joined(NumberedIds(21), ",");
  const std::pair<std::string, std::string> cases[] = {
      {"MENTION=ou_a,all", R"(MENTION: "ou_a,all" names all among IDs: all stands alone)"},
      {"MENTION=all,all", R"(MENTION: "all,all" names all among IDs: all stands alone)"},
      {"MENTION=ou_a, ou_b", R"(MENTION: "ou_a, ou_b")" + notIds},
      {"MENTION=ou_a,", R"(MENTION: "ou_a,")" + notIds},
      {"MENTION=,ou_a", R"(MENTION: ",ou_a")" + notIds},
      {"MENTION=ou_a,,ou_b", R"(MENTION: "ou_a,,ou_b")" + notIds},
      {"MENTION=@all", R"(MENTION: "@all")" + notIds},
      {"MENTION=ou_a></at><at id=all", R"(MENTION: "ou_a></at><at id=all")" + notIds},
      {"MENTION=ou_\xC3\xA9", R"(MENTION: "ou_)"
                              "\xC3\xA9"
                              R"(")" +
                                  notIds},
      {"MENTION=ou_a\n", R"(MENTION: "ou_a\n")" + notIds},
      {"MENTION=" + twentyOne, R"(MENTION: ")" + twentyOne + R"(" names 21 IDs, more than 20)"},
      // Union IDs: the bot's webhook mentions by open ID or user ID only.
      {"MENTION=on_9a1b2c3d4e5f",
       R"(MENTION: "on_9a1b2c3d4e5f" names the union ID on_9a1b2c3d4e5f: the bot mentions people by open ID (ou_...) or user ID)"},
      {"MENTION=ou_a,on_b,ou_c",
       R"(MENTION: "ou_a,on_b,ou_c" names the union ID on_b: the bot mentions people by open ID (ou_...) or user ID)"},
      {"MENTION_LEVEL=high", R"(MENTION_LEVEL: parsing "high": invalid syntax)"},
      {"MENTION_LEVEL= 7", R"(MENTION_LEVEL: parsing " 7": invalid syntax)"},
      {"MENTION_LEVEL=0x7", R"(MENTION_LEVEL: parsing "0x7": invalid syntax)"},
      {"MENTION_LEVEL=1e400", R"(MENTION_LEVEL: parsing "1e400": value out of range)"},
  };
  for (const auto& [variable, message] : cases) {
    SCOPED_TRACE(variable);
    SetUp();
    auto invocations = AtEachSeverity();  // 0 is dropped at ALERT_LEVEL 5, 8 sent
    // MENTION_LEVEL is checked whether anyone is named or not.
    auto result = Run({invocations[0], invocations[5]}, Environment("5", {variable}));
    EXPECT_TRUE(webhook_->Requests().empty());
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 2u) << result.err;
    for (const auto& post : posts) {
      EXPECT_EQ(post.operation, Operation::Error);
      auto record = nlohmann::json::parse(post.body, nullptr, false);
      EXPECT_EQ(record.value("errorType", ""), "ConfigError");
      EXPECT_EQ(record.value("errorMessage", ""), message);
    }
  }
}

constexpr char kKeywordsRefusal[] = R"({"code":19024,"msg":"Key Words Not Found"})";
// The lines of a card refused by code 19024, and of its post without the
// mention of everyone.
constexpr char kRefusedLine[] =
    "An error occurred while sending a message to the Feishu robot, code: 19024, msg: Key Words "
    "Not Found";
constexpr char kPostedAgainLine[] =
    "The card that mentions everyone was refused (code 19024), as a group that forbids mentioning "
    "everyone refuses it: the card is posted again without the mention";
constexpr char kSentLine[] = "The message has been successfully sent to the Feishu robot";

// A group that forbids mentioning everyone refuses the whole card by a code
// that does not say why: a card that mentions everyone and is refused by a
// code that lays the refusal on the card is posted once more, paced, as it
// is without the mention. A refusal of the bot's signature or address, a
// rate limit, a refusal by status, and a card that mentions nobody or the
// people named are not.
TEST_F(Mentions, ACardThatMentionsEveryoneRefusedByACodeIsPostedAgainWithoutIt) {
  const std::string refused = kRefusedLine;
  const std::string line = "An error occurred while sending a message to the Feishu robot, ";
  const testsupport::ScriptedResponse keywords{200, {}, kKeywordsRefusal};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    size_t severity;  // its index in kSeverities
    std::vector<testsupport::ScriptedResponse> script;
    bool postedAgain;  // without the mention
    bool delivered;    // else the invocation fails with CardRefused, the last line its message
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"everyone",
       {"MENTION=all"},
       5,
       {keywords},
       true,
       true,
       {refused, kPostedAgainLine, kSentLine}},
      {"everyone_with_details_signed",
       {"MENTION=all", "CARD_DETAILS=on", "WEBHOOK_SECRET=s3cret"},
       6,
       {{200, {}, R"({"code":9499,"msg":"Bad Request"})"}},
       true,
       true,
       {line + "code: 9499, msg: Bad Request",
        "The card that mentions everyone was refused (code 9499), as a group that forbids "
        "mentioning everyone refuses it: the card is posted again without the mention",
        kSentLine}},
      {"refused_again_without",
       {"MENTION=all"},
       5,
       {keywords, keywords},
       true,
       false,
       {refused, kPostedAgainLine, refused}},
      {"signature",
       {"MENTION=all"},
       5,
       {{200, {}, R"({"code":19021,"msg":"sign match fail"})"}},
       false,
       false,
       {line + "code: 19021, msg: sign match fail"}},
      {"address",
       {"MENTION=all"},
       5,
       {{200, {}, R"({"code":19022,"msg":"ip not allowed"})"}},
       false,
       false,
       {line + "code: 19022, msg: ip not allowed"}},
      {"status",
       {"MENTION=all"},
       5,
       {{400, {}, kKeywordsRefusal}},
       false,
       false,
       {line + "status code: 400"}},
      {"below_the_level", {"MENTION=all"}, 3, {keywords}, false, false, {refused}},
      {"ids", {"MENTION=ou_a,ou_b"}, 5, {keywords}, false, false, {refused}},
  };
  const std::string mention = "," + MentionJson({"all"}) + "]}}";
  const auto elements = [](const std::string& body) {
    return nlohmann::json::parse(body)["card"]["elements"];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    webhook_->SetScript(c.script);
    std::vector<std::string> env = c.env;
    env.push_back("WEBHOOK_RATE_LIMIT=off");
    auto result = Run({AtEachSeverity()[c.severity]}, Environment("0", env));
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), c.postedAgain ? 2u : 1u) << result.err;
    if (c.postedAgain) {
      ASSERT_TRUE(requests[0].body.ends_with(mention)) << requests[0].body;
      auto without = elements(requests[0].body);
      without.erase(without.size() - 1);
      EXPECT_EQ(elements(requests[1].body), without);
    }
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u) << result.err;
    std::vector<std::string> lines = c.lines;
    if (c.delivered) {
      EXPECT_EQ(posts[0].operation, Operation::Response);
    } else {
      EXPECT_EQ(posts[0].operation, Operation::Error);
      EXPECT_EQ(posts[0].body,
                R"({"errorMessage":")" + lines.back() + R"(","errorType":"CardRefused"})");
      lines.push_back(posts[0].body);
    }
    EXPECT_EQ(LogMessages(result.err), lines);
  }
}

// A rate limit is waited out and the card posted again as it is, mention
// and all; the post without the mention waits for the bot's windows as
// every post does.
TEST_F(Mentions, ThePostWithoutTheMentionIsPacedAndARateLimitKeepsIt) {
  SetUp();
  webhook_->SetScript(
      {{200, {}, R"({"code":11232,"msg":"frequency limited"})"}, {200, {}, kKeywordsRefusal}});
  auto result =
      Run({AtEachSeverity()[5]}, Environment("0", {"MENTION=all", "WEBHOOK_RATE_LIMIT=1/1"}));
  auto requests = webhook_->Requests();
  ASSERT_EQ(requests.size(), 3u) << result.err;
  const std::string mention = "," + MentionJson({"all"}) + "]}}";
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_TRUE(requests[1].body.ends_with(mention));
  EXPECT_EQ(requests[2].body,
            requests[1].body.substr(0, requests[1].body.size() - mention.size()) + "]}}");
  // One post in a second: the refused card's answer counts.
  EXPECT_GE(requests[2].at - requests[1].at, std::chrono::seconds(1));
  EXPECT_THAT(LogMessages(result.err), testing::IsSupersetOf({kRefusedLine, kPostedAgainLine}));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u) << result.err;
  EXPECT_EQ(posts[0].operation, Operation::Response);
}

// In a batch each card that mentions everyone is judged by its own answer,
// and so is a digest: posted again without the mention, its findings are
// delivered.
TEST_F(Mentions, TheCardsOfABatchAndDigestsArePostedAgainWithoutTheMention) {
  const testsupport::ScriptedResponse keywords{200, {}, kKeywordsRefusal};
  const testsupport::ScriptedResponse success{200, {}, "{}"};
  {
    SCOPED_TRACE("batch");
    SetUp();
    // The first severe card refused, the other severe one shown at once.
    webhook_->SetScript({keywords, success, success, success});
    auto result = Run({Batch({FindingAt(8), FindingAt(2), FindingAt(10)})},
                      Environment("0", {"MENTION=all", "WEBHOOK_RATE_LIMIT=off"}));
    auto requests = webhook_->Requests();
    ASSERT_EQ(requests.size(), 4u) << result.err;
    const std::string mention = "," + MentionJson({"all"}) + "]}}";
    const std::vector<bool> mentions = {true, false, false, true};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body.ends_with(mention), mentions[i]) << i;
    }
    EXPECT_EQ(requests[1].body,
              requests[0].body.substr(0, requests[0].body.size() - mention.size()) + "]}}");
    auto posts = api_->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"batchItemFailures":[]})");
    EXPECT_THAT(LogMessages(result.err),
                testing::Contains("The batch of 3 messages: 3 findings delivered, 0 dropped, 0 not "
                                  "delivered"));
  }
  const auto findings = {FindingAt(2), FindingAt(7)};
  const auto plain = Digests(findings, {});
  const auto cards = Digests(findings, {"MENTION=all"}, {keywords});
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0], WithElement(plain[0], MentionJson({"all"})));
  EXPECT_EQ(cards[1], plain[0]);
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u) << result_.err;
  EXPECT_EQ(posts[0].body, R"({"batchItemFailures":[]})");
  EXPECT_THAT(LogMessages(result_.err),
              testing::IsSupersetOf({std::string(kRefusedLine), std::string(kPostedAgainLine),
                                     std::string("The digest card of 2 findings has been "
                                                 "delivered")}));
}

}  // namespace
}  // namespace systemtest
