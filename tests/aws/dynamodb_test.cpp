// DynamoDB's request bodies as the service's JSON 1.0 protocol takes them,
// and GetItem's answers read back into items.
#include "platform/aws/dynamodb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

namespace ddb = aws::dynamodb;

// The hosts botocore's endpoint rules for DynamoDB resolve: FIPS has hosts
// of its own but in GovCloud, where the plain hosts are the FIPS ones.
TEST(DynamoDbEndpoints, AreTheSdksByPartitionAndFipsSetting) {
  struct Case {
    const char* region;
    const char* fips;
    const char* endpoint;
  };
  const Case cases[] = {
      {"us-east-1", "false", "https://dynamodb.us-east-1.amazonaws.com/"},
      {"us-east-1", "true", "https://dynamodb-fips.us-east-1.amazonaws.com/"},
      {"cn-north-1", "true", "https://dynamodb-fips.cn-north-1.amazonaws.com.cn/"},
      {"us-gov-west-1", "true", "https://dynamodb.us-gov-west-1.amazonaws.com/"},
      {"us-iso-east-1", "true", "https://dynamodb-fips.us-iso-east-1.c2s.ic.gov/"},
      {"eu-isoe-west-1", "true", "https://dynamodb-fips.eu-isoe-west-1.cloud.adc-e.uk/"},
  };
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_ENDPOINT_URL_DYNAMODB");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " FIPS " + c.fips);
    setenv("AWS_USE_FIPS_ENDPOINT", c.fips, 1);
    EXPECT_EQ(aws::Endpoint(ddb::kService, c.region).value_or("failed"), c.endpoint);
  }
  unsetenv("AWS_USE_FIPS_ENDPOINT");
}

TEST(DynamoDbBodies, GetItemReadsConsistentlyByTheKey) {
  const ddb::Item key{{"pk", ddb::String("a\"b")}, {"sk", ddb::Integer(-7)}};
  EXPECT_EQ(ddb::GetItemBody("findings", key),
            R"({"TableName":"findings","Key":{"pk":{"S":"a\"b"},"sk":{"N":"-7"}},)"
            R"("ConsistentRead":true})");
}

// The service refuses empty maps of names or values: a write without a
// condition sends none of the three members.
TEST(DynamoDbBodies, PutItemCarriesTheConditionOnlyWhenThereIsOne) {
  const ddb::Item item{
      {"pk", ddb::String("f1")}, {"count", ddb::Integer(3)}, {"severity", ddb::Number(5.5)}};
  EXPECT_EQ(ddb::PutItemBody({.table = "t"}, item),
            R"({"TableName":"t","Item":{"count":{"N":"3"},"pk":{"S":"f1"},)"
            R"("severity":{"N":"5.5"}}})");
  EXPECT_EQ(ddb::PutItemBody({.table = "t", .condition = "attribute_not_exists(pk)"},
                             {{"pk", ddb::String("f1")}}),
            R"({"TableName":"t","Item":{"pk":{"S":"f1"}},)"
            R"j("ConditionExpression":"attribute_not_exists(pk)"})j");
}

// '<' goes as its \u escape, which the service reads as the character.
TEST(DynamoDbBodies, UpdateItemCarriesItsExpressionsNamesAndValues) {
  const ddb::Write write{
      .table = "t",
      .condition = "#u < :new",
      .names = {{"#u", "updatedAt"}, {"#c", "count"}},
      .values = {{":new", ddb::Integer(1700000000000)}, {":m", ddb::String("om_1")}}};
  EXPECT_EQ(ddb::UpdateItemBody(write, {{"pk", ddb::String("f1")}},
                                "SET #u = :new, messageId = :m ADD #c :one"),
            R"({"TableName":"t","Key":{"pk":{"S":"f1"}},)"
            R"("UpdateExpression":"SET #u = :new, messageId = :m ADD #c :one",)"
            R"("ConditionExpression":"#u \u003c :new",)"
            R"("ExpressionAttributeNames":{"#c":"count","#u":"updatedAt"},)"
            R"("ExpressionAttributeValues":{":m":{"S":"om_1"},":new":{"N":"1700000000000"}}})");
}

TEST(DynamoDbBodies, AnUpdateGivingTheOldItemAsksForIt) {
  EXPECT_EQ(ddb::UpdateItemBody({.table = "t"}, {{"pk", ddb::String("f1")}}, "SET a = b", true),
            R"({"TableName":"t","Key":{"pk":{"S":"f1"}},"UpdateExpression":"SET a = b",)"
            R"("ReturnValues":"ALL_OLD"})");
  auto old = ddb::ReadUpdateItemAnswer(R"({"Attributes":{"pk":{"S":"f1"},"n":{"N":"2"}}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, (ddb::Item{{"pk", ddb::String("f1")}, {"n", ddb::Integer(2)}}));
  auto none = ddb::ReadUpdateItemAnswer("{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

TEST(DynamoDbBodies, NumbersAreWrittenInPlainDecimal) {
  EXPECT_EQ(ddb::Number(1e21).text, "1000000000000000000000");
  EXPECT_EQ(ddb::Number(0.00001).text, "0.00001");
  EXPECT_EQ(ddb::Number(8).text, "8");
  EXPECT_EQ(ddb::Integer(INT64_MIN).text, "-9223372036854775808");
}

struct AnswerCase {
  const char* body;
  std::optional<ddb::Item> item;
};

TEST(DynamoDbAnswers, GiveTheItemsStringAndNumberAttributes) {
  const AnswerCase cases[] = {
      {"{}", std::nullopt},
      {R"({"Item":null})", std::nullopt},
      {R"({"Item":{}})", ddb::Item{}},
      {R"({"Item":{"pk":{"S":"f1"},"count":{"N":"12"},"on":{"BOOL":true},"m":{"M":{}},)"
       R"("ids":{"SS":["a"]},"x":{"NULL":true},"odd":"S"}})",
       ddb::Item{{"pk", ddb::String("f1")}, {"count", ddb::Integer(12)}}},
      {R"({"ConsumedCapacity":{"TableName":"t"},"Item":{"m":{"S":"om_\u00e9"}}})",
       ddb::Item{{"m", ddb::String("om_\xc3\xa9")}}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto item = ddb::ReadGetItemAnswer(c.body);
    ASSERT_TRUE(item.has_value()) << item.error().message;
    EXPECT_EQ(*item, c.item);
  }
}

TEST(DynamoDbAnswers, OtherThanAnObjectWithAnItemObjectAreFailures) {
  for (const char* body : {"", "[]", "{\"Item\":", R"({"Item":[]})", R"({"Item":"f1"})"}) {
    SCOPED_TRACE(body);
    auto item = ddb::ReadGetItemAnswer(body);
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().kind, ddb::kFailureKind);
  }
}

}  // namespace
