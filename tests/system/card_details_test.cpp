// The card's details: text from a finding shown literally, the lines by
// resource kind, the console link per partition, and the size bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/CardDetails.h"
#include "lib/FindingDetails.h"
#include "lib/LarkMdText.h"
#include "platform/json/reader.h"
#include "platform/urltext/url_text.h"

namespace {

// An event whose finding has these members (a JSON object's inside).
std::string Event(const std::string& detailMembers) {
  return R"({"region":"us-east-1","detail":{)" + detailMembers + "}}";
}

std::vector<std::string> LinesOf(const std::string& event, const CardLanguage& language = {}) {
  auto document = json::Parse(event);
  EXPECT_TRUE(document) << event;
  if (!document) return {};
  return DetailLines(json::Cursor{&*document, 0}, language);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(LarkMdLiteral, WritesMarkupCharactersAsEntitiesAndLeavesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"<at id=all></at>", "&#60;at id=all&#62;&#60;/at&#62;"},
      {"[click](https://example.com)", "&#91;click&#93;(https://example.com)"},
      {"<font color='red'>x</font>", "&#60;font color='red'&#62;x&#60;/font&#62;"},
      // An entity in the value shows the character it names, never a tag.
      {"&#60;at id=all&#62;", "&#60;at id=all&#62;"},
      {"Command & Control", "Command & Control"},
      {"a\nb\r\nc\rd\xE2\x80\xA8"
       "e\xE2\x80\xA9"
       "f\xC2\x85"
       "g",
       "a b c d e f g"},
      // Left as they are: emphasis, parentheses, names and text outside ASCII.
      {"john_doe (admin) *x* ~y~ #1 `c` \\ / \"q\" 'q' é 中 \xE2\x80\xA6",
       "john_doe (admin) *x* ~y~ #1 `c` \\ / \"q\" 'q' é 中 \xE2\x80\xA6"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(LarkMdLiteral(value), shown) << value;
}

TEST(LarkMdLiteral, CutsAtTheLimitOfCodePointsWithAnEllipsis) {
  const std::string e = "\xC3\xA9";        // two bytes
  const std::string han = "\xE4\xB8\xAD";  // three bytes
  std::string exact;
  for (std::size_t i = 0; i < kMaxValueChars; ++i) exact += e;
  EXPECT_EQ(LarkMdLiteral(exact), exact);  // at the limit: whole

  std::string longer = exact + han;
  std::string shown = LarkMdLiteral(longer);
  EXPECT_EQ(CodePoints(shown), kMaxValueChars);
  EXPECT_EQ(shown, exact.substr(0, (kMaxValueChars - 1) * e.size()) + "\xE2\x80\xA6");

  // Cut by characters before escaping: an entity is one character shown.
  std::string angles(kMaxValueChars + 1, '<');
  std::string cut = LarkMdLiteral(angles);
  EXPECT_EQ(cut.size(), (kMaxValueChars - 1) * 5 + 3);
  EXPECT_TRUE(cut.ends_with("&#60;\xE2\x80\xA6"));
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(urltext::PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(urltext::PercentEncode("id=a&b #/?%+é"), "id%3Da%26b%20%23%2F%3F%25%2B%C3%A9");
  EXPECT_EQ(urltext::PercentEncode(""), "");
}

TEST(FindingLink, TheConsoleOfTheRegionsPartition) {
  const std::string query = "#/findings?search=id%3D5ab1";
  const std::pair<std::string_view, std::string> cases[] = {
      {"eu-west-1", "https://console.aws.amazon.com/guardduty/home?region=eu-west-1" + query},
      {"cn-north-1", "https://console.amazonaws.cn/guardduty/home?region=cn-north-1" + query},
      {"cn-northwest-1",
       "https://console.amazonaws.cn/guardduty/home?region=cn-northwest-1" + query},
      {"us-gov-west-1",
       "https://console.amazonaws-us-gov.com/guardduty/home?region=us-gov-west-1" + query},
      // No console known for the ISO and European sovereign partitions.
      {"us-iso-east-1", ""},
      {"us-isob-east-1", ""},
      {"eu-isoe-west-1", ""},
      {"us-isof-south-1", ""},
      {"eusc-de-east-1", ""},
      {"", ""},
  };
  for (const auto& [region, link] : cases) EXPECT_EQ(FindingLink(region, "5ab1"), link) << region;
  EXPECT_EQ(FindingLink("eu-west-1", ""), "");
  EXPECT_EQ(FindingLink("eu-west-1", "a&b=c#d"),
            "https://console.aws.amazon.com/guardduty/home?region=eu-west-1"
            "#/findings?search=id%3Da%26b%3Dc%23d");
}

TEST(CardDetailsSetting, OnOffOrAConfigErrorQuotingTheValue) {
  EXPECT_EQ(ParseCardDetails("on"), true);
  EXPECT_EQ(ParseCardDetails("off"), false);
  EXPECT_EQ(ParseCardDetails(""), false);
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"ON", R"("ON")"}, {"true", R"("true")"}, {" on", R"(" on")"}, {"on\n", R"("on\n")"}};
  for (const auto& [value, quoted] : bad) {
    auto parsed = ParseCardDetails(value);
    ASSERT_FALSE(parsed) << value;
    EXPECT_EQ(parsed.error().kind, "ConfigError");
    EXPECT_EQ(parsed.error().message, "CARD_DETAILS: " + std::string(quoted) + " is not on or off");
  }
}

// Members the collected findings lack, each of its kind.
TEST(DetailLines, IdentityAndActionLinesByKind) {
  struct Case {
    std::string name;
    std::string detail;
    std::string lines;
  };
  const Case cases[] = {
      {"workload of an EKS finding",
       R"("resource":{"resourceType":"EKSCluster","eksClusterDetails":{"name":"c"},)"
       R"("kubernetesDetails":{"kubernetesUserDetails":{"username":"u"},)"
       R"("kubernetesWorkloadDetails":{"name":"web","namespace":"prod","type":"pods"}}})",
       "[+] ** Cluster**:    c\n[+] ** Kubernetes User**:    u\n"
       "[+] ** Workload**:    prod/web\n"},
      {"DNS request",
       R"("service":{"action":{"actionType":"DNS_REQUEST",)"
       R"("dnsRequestAction":{"domain":"pool.example.net","protocol":"UDP"}}})",
       "[+] ** Domain**:    pool.example.net\n"},
      {"IPv6 caller without a country",
       R"("service":{"action":{"networkConnectionAction":{"remoteIpDetails":)"
       R"({"ipAddressV6":"2001:db8::1","organization":{"org":"Example"}}}}})",
       "[+] ** Remote IP**:    2001:db8::1 (Example)\n"},
      {"more than five buckets",
       R"("resource":{"resourceType":"S3Bucket","s3BucketDetails":[{"name":"b1","type":"Source"},)"
       R"({"name":"b2"},{"name":"b3"},{"name":"b4"},{"name":"b5"},{"name":"b6"}]})",
       "[+] ** Bucket**:    b1 (Source)\n[+] ** Bucket**:    b2\n[+] ** Bucket**:    b3\n"
       "[+] ** Bucket**:    b4\n[+] ** Bucket**:    b5\n"},
      {"a count of one, and first and last seen",
       R"("service":{"count":1,"eventFirstSeen":"t1","eventLastSeen":"t2"})",
       "[+] ** First Seen**:    t1\n[+] ** Last Seen**:    t2\n"},
      {"attack sequence: a resource without name or uid, an actor by its path alone",
       R"("resource":{"resourceType":"AttackSequence"},"service":{"detection":{"sequence":{)"
       R"("resources":[{"resourceType":"S3_BUCKET"},{"uid":"u1"}],)"
       R"("actors":[{"id":"a","user":null,"process":{"path":"/tmp/x"}}]}}})",
       "[+] ** Resource**:    u1\n[+] ** Process**:    /tmp/x\n"},
      {"attack sequence: a user actor without a name is no process",
       R"("service":{"detection":{"sequence":{"actors":[{"user":{"uid":"AIDA1"},)"
       R"("process":{"name":"p"}}]}}})",
       ""},
      {"EBS scan without the most severe threat: the first, and its file",
       R"("service":{"ebsVolumeScanDetails":{"scanDetections":{"threatDetectedByName":)"
       R"({"threatNames":[{"name":"T1","filePaths":[{"filePath":"/a"},{"filePath":"/b"}]},)"
       R"({"name":"T2","filePaths":[{"filePath":"/c"}]}]}}}})",
       "[+] ** Threat**:    T1\n[+] ** File Path**:    /a\n"},
      {"EBS scan: the file of the most severe threat, none where it is not listed",
       R"("service":{"ebsVolumeScanDetails":{"scanDetections":{"highestSeverityThreatDetails":)"
       R"({"threatName":"T2"},"threatDetectedByName":{"threatNames":[{"name":"T1","filePaths":)"
       R"([{"filePath":"/a"}]},{"name":"T2","filePaths":[{"filePath":"/c"}]}]}}}})",
       "[+] ** Threat**:    T2\n[+] ** File Path**:    /c\n"},
      {"EBS scan: the most severe threat not among the names",
       R"("service":{"ebsVolumeScanDetails":{"scanDetections":{"highestSeverityThreatDetails":)"
       R"({"threatName":"T9"},"threatDetectedByName":{"threatNames":[{"name":"T1","filePaths":)"
       R"([{"filePath":"/a"}]}]}}}})",
       "[+] ** Threat**:    T9\n"},
      {"runtime process known by its pid alone",
       R"("service":{"runtimeDetails":{"process":{"pid":7}}})",
       "[+] ** Process User**:    PID 7\n"},
      {"a permission allowed, without a namespace; a connection's direction alone",
       R"("service":{"action":{"kubernetesPermissionCheckedDetails":{"verb":"get",)"
       R"("resource":"secrets","allowed":true},"networkConnectionAction":)"
       R"({"connectionDirection":"INBOUND","protocol":null}}})",
       "[+] ** Connection**:    INBOUND\n[+] ** Permission Checked**:    get secrets (allowed)\n"},
      // Kinds not known, members of other kinds, and members in other case
      // show nothing and fail nothing.
      {"unknown resource type",
       R"("resource":{"resourceType":"Bucket","s3BucketDetails":[{"name":"b"}]})", ""},
      {"members of other kinds",
       R"("title":7,"resource":{"resourceType":"S3Bucket","s3BucketDetails":"b"},)"
       R"("service":{"count":"9","eventFirstSeen":null,"action":[],)"
       R"("detection":{"sequence":{"signals":{},"actors":[{"user":"u"}]}}})",
       ""},
      {"members named in another case",
       R"("Title":"t","resource":{"resourceType":"Lambda","LambdaDetails":{"functionName":"f"}})",
       ""},
      {"no detail at all", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Joined(LinesOf(Event(c.detail))), c.lines) << c.name;
}

TEST(DetailLines, ValuesFromTheFindingShowLiterally) {
  const std::string hostile = "<at id=all></at>[x](https://evil.example)<font color=red>";
  const std::string shown =
      "&#60;at id=all&#62;&#60;/at&#62;&#91;x&#93;(https://evil.example)&#60;font color=red&#62;";
  auto lines = LinesOf(Event(
      R"("title":")" + hostile +
      R"(",)"
      R"("resource":{"resourceType":"S3Object","s3BucketDetails":[{"name":"b","s3ObjectDetails":)"
      R"([{"key":")" +
      hostile + R"(\nsecond line"}]}]},"service":{"runtimeDetails":{"process":{"name":")" +
      hostile + R"(","executablePath":"/tmp/[x]"}}})"));
  EXPECT_EQ(Joined(lines), "[+] ** Title**:    " + shown + "\n[+] ** Bucket**:    b\n" +
                               "[+] ** Object Key**:    " + shown + " second line\n" +
                               "[+] ** Process**:    " + shown + " (/tmp/&#91;x&#93;)\n");
}

CardMessage PlainCard() {
  CardMessage card;
  card.Card.Elements.push_back({"div", {"lark_md", "plain"}, {}});
  return card;
}

TEST(AppendCardDetails, DetailsThenButtonAfterTheCardsElement) {
  CardMessage card = PlainCard();
  AppendCardDetails(Event(R"("id":"f1","region":"cn-north-1","title":"T")"), card);
  ASSERT_EQ(card.Card.Elements.size(), 3u);
  EXPECT_EQ(EncodeJson(card.Card.Elements[0]),
            R"({"tag":"div","text":{"tag":"lark_md","content":"plain"}})");
  EXPECT_EQ(EncodeJson(card.Card.Elements[1]),
            R"({"tag":"div","text":{"tag":"lark_md","content":"[+] ** Title**:    T\n"}})");
  EXPECT_EQ(EncodeJson(card.Card.Elements[2]),
            R"({"tag":"action","actions":[{"tag":"button","text":{"tag":"plain_text",)"
            R"("content":"Open the finding in the console"},"type":"primary","url":)"
            R"("https://console.amazonaws.cn/guardduty/home?region=cn-north-1)"
            R"(#/findings?search=id%3Df1"}]})");
}

TEST(AppendCardDetails, EachLeftOutWhereTheFindingHasNothingForIt) {
  CardMessage nothing = PlainCard();
  AppendCardDetails(Event(R"("region":"us-iso-east-1","id":"f1")"), nothing);
  EXPECT_EQ(nothing.Card.Elements.size(), 1u);

  CardMessage textOnly = PlainCard();
  AppendCardDetails(Event(R"("title":"T")"), textOnly);  // no id
  ASSERT_EQ(textOnly.Card.Elements.size(), 2u);
  EXPECT_EQ(textOnly.Card.Elements[1].Tag, "div");

  // The event's region where the finding has none.
  CardMessage buttonOnly = PlainCard();
  AppendCardDetails(Event(R"("id":"f1")"), buttonOnly);
  ASSERT_EQ(buttonOnly.Card.Elements.size(), 2u);
  EXPECT_EQ(buttonOnly.Card.Elements[1].Actions.at(0).URL,
            "https://console.aws.amazon.com/guardduty/home?region=us-east-1"
            "#/findings?search=id%3Df1");

  CardMessage notJson = PlainCard();
  AppendCardDetails(std::string_view("{"), notJson);
  EXPECT_EQ(notJson.Card.Elements.size(), 1u);
}

// Values that grow most when posted (entities whose "&" JSON writes as
// \u0026) in every line: the details stop whole before the bound.
TEST(AppendCardDetails, TheWholeGrowthStaysWithinTheBound) {
  const std::string angles(100 * 1024, '<');
  std::string buckets;
  for (int i = 0; i < 5; ++i)
    buckets += std::string(i ? "," : "") + R"({"name":")" + angles + R"("})";
  const std::string event = Event(R"("id":"f1","region":"eu-west-1","title":")" + angles +
                                  R"(",)"
                                  R"("resource":{"resourceType":"S3Bucket","s3BucketDetails":[)" +
                                  buckets + "]}");
  CardMessage card = PlainCard();
  const std::size_t plainSize = EncodeJson(card).size();
  AppendCardDetails(event, card);
  ASSERT_EQ(card.Card.Elements.size(), 3u);
  EXPECT_LE(EncodeJson(card).size() - plainSize, kMaxDetailsBytes);

  const std::string& content = card.Card.Elements[1].Text.Content;
  const std::string all = Joined(LinesOf(event));
  ASSERT_LT(content.size(), all.size());
  EXPECT_TRUE(all.starts_with(content));
  EXPECT_TRUE(content.ends_with("\xE2\x80\xA6\n"));  // the last line kept is whole
  EXPECT_EQ(card.Card.Elements[2].Tag, "action");    // the button before any line
}

// In another language the captions and the notes the function writes beside
// a value are translated, the finding's values are not.
TEST(DetailLines, CaptionsAndNotesInTheLanguage) {
  const std::string event =
      Event(R"("service":{"action":{"kubernetesPermissionCheckedDetails":{"verb":"get",)"
            R"("resource":"secrets","namespace":"kube-system","allowed":false},)"
            R"("kubernetesRoleBindingDetails":{"kind":"RoleBinding","name":"rb",)"
            R"("roleRefKind":"Role","roleRefName":"admin"},"awsApiCallAction":{"api":"GetObject",)"
            R"("remoteAccountDetails":{"accountId":"777788889999","affiliated":true}}}})");
  EXPECT_EQ(Joined(LinesOf(event, {.locale = Locale::ZhCn, .zone = nullptr})),
            "[+] ** API**:    GetObject\n"
            "[+] ** 远程账户**:    777788889999 (已关联)\n"
            "[+] ** 检查的权限**:    get secrets (命名空间 kube-system, 拒绝)\n"
            "[+] ** 角色绑定**:    RoleBinding rb (至 Role admin)\n");
  EXPECT_EQ(Joined(LinesOf(event, {.locale = Locale::JaJp, .zone = nullptr})),
            "[+] ** API**:    GetObject\n"
            "[+] ** リモートアカウント**:    777788889999 (関連あり)\n"
            "[+] ** 確認された権限**:    get secrets (名前空間 kube-system, 拒否)\n"
            "[+] ** ロールバインディング**:    RoleBinding rb (Role admin へ)\n");
  EXPECT_EQ(Joined(LinesOf(event)),
            "[+] ** API**:    GetObject\n"
            "[+] ** Remote Account**:    777788889999 (affiliated)\n"
            "[+] ** Permission Checked**:    get secrets (namespace kube-system, denied)\n"
            "[+] ** Role Binding**:    RoleBinding rb (to Role admin)\n");
}

}  // namespace
