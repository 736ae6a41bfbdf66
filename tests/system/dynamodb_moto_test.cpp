// DynamoDB's GetItem, PutItem and UpdateItem against moto's server, spoken
// to over plain HTTP at AWS_ENDPOINT_URL_DYNAMODB: the requests as a real
// implementation of the service takes them, their conditions as it judges
// them, and the items as boto3 reads them back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "platform/aws/dynamodb.h"
#include "tests/system/moto_server.h"

namespace systemtest {
namespace {

namespace ddb = aws::dynamodb;
using namespace std::chrono_literals;

constexpr char kScript[] = SOURCE_ROOT "/tests/system/moto_table.py";
constexpr char kTable[] = "findings";

ddb::Deadline Soon() {
  return std::chrono::steady_clock::now() + 30s;
}

ddb::Item KeyOf(const std::string& pk) {
  return {{"pk", ddb::String(pk)}};
}

class DynamoDbOnMoto : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveMoto()) GTEST_SKIP() << "no python3 with moto and boto3";
    moto_.Start();
    if (HasFatalFailure()) return;
    for (const char* name : {"AWS_ENDPOINT_URL", "AWS_USE_FIPS_ENDPOINT", "AWS_SESSION_TOKEN"}) {
      unsetenv(name);
    }
    setenv("AWS_ENDPOINT_URL_DYNAMODB", moto_.Endpoint().c_str(), 1);
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_ACCESS_KEY_ID", "AKIAMOTO", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "moto", 1);
    moto_.Helper(kScript, {"create", kTable});
  }

  // The item as boto3 reads it: DynamoDB's JSON of its attributes.
  std::string Stored(const std::string& pk) const {
    return moto_.Helper(kScript, {"item", kTable, pk});
  }

  // The claim of a finding: an item only where none is.
  static platform::Status Claim(const ddb::Item& item) {
    return ddb::PutItem(
        {.table = kTable, .condition = "attribute_not_exists(pk)", .deadline = Soon()}, item);
  }

  // A publication's update, taken only when it is newer than the one stored.
  static platform::Status Publish(const std::string& pk, std::int64_t updatedAt) {
    return ddb::UpdateItem(
        {.table = kTable,
         .condition = "attribute_not_exists(#u) OR #u < :new",
         .names = {{"#u", "updatedAt"}, {"#c", "count"}},
         .values = {{":new", ddb::Integer(updatedAt)}, {":one", ddb::Integer(1)}},
         .deadline = Soon()},
        KeyOf(pk), "SET #u = :new ADD #c :one");
  }

  MotoServer moto_;
};

TEST_F(DynamoDbOnMoto, GetOfAMissingItemIsNone) {
  auto item = ddb::GetItem(kTable, KeyOf("absent"), Soon());
  ASSERT_TRUE(item.has_value()) << item.error().message;
  EXPECT_EQ(*item, std::nullopt);
}

// The first claim writes the item; a second finds it and fails by its
// condition, leaving the first one's message ID.
TEST_F(DynamoDbOnMoto, AClaimTakesOnlyAnItemThatIsNotThere) {
  const ddb::Item first{{"pk", ddb::String("123456789012/us-east-1/f1")},
                        {"messageId", ddb::String("om_first \"quoted\" <é>")},
                        {"severity", ddb::Number(5.5)},
                        {"sentAt", ddb::Integer(1700000000123)}};
  ASSERT_TRUE(Claim(first).has_value());
  EXPECT_EQ(Stored("123456789012/us-east-1/f1"),
            R"({"messageId":{"S":"om_first \"quoted\" <\u00e9>"},)"
            R"("pk":{"S":"123456789012/us-east-1/f1"},"sentAt":{"N":"1700000000123"},)"
            R"("severity":{"N":"5.5"}})");

  ddb::Item second = first;
  second["messageId"] = ddb::String("om_second");
  auto refused = Claim(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ddb::kConditionFailed);
  EXPECT_NE(refused.error().message.find("DynamoDB PutItem of findings: status 400: "
                                         "ConditionalCheckFailedException"),
            std::string::npos)
      << refused.error().message;

  auto item = ddb::GetItem(kTable, KeyOf("123456789012/us-east-1/f1"), Soon());
  ASSERT_TRUE(item.has_value()) << item.error().message;
  EXPECT_EQ(*item, first);
}

// Publications in and out of order: each newer one counts, an older one
// fails by its condition and changes nothing.
TEST_F(DynamoDbOnMoto, AnUpdateHoldsOnlyForANewerNumber) {
  struct Step {
    std::int64_t updatedAt;
    bool taken;
    const char* count;  // after the step
  };
  const Step steps[] = {
      {100, true, "1"}, {200, true, "2"}, {150, false, "2"}, {200, false, "2"}, {300, true, "3"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.updatedAt);
    auto published = Publish("f2", step.updatedAt);
    EXPECT_EQ(published.has_value(), step.taken);
    if (!published) {
      EXPECT_EQ(published.error().kind, ddb::kConditionFailed);
    }
    auto item = ddb::GetItem(kTable, KeyOf("f2"), Soon());
    ASSERT_TRUE(item.has_value() && item->has_value());
    EXPECT_EQ((**item).at("count"), ddb::Integer(std::stoll(step.count)));
  }
  EXPECT_EQ(Stored("f2"), R"({"count":{"N":"3"},"pk":{"S":"f2"},"updatedAt":{"N":"300"}})");
}

// An update that gives the item as it stood before: none where it made
// the item, the former attributes after; its condition holds as any other.
TEST_F(DynamoDbOnMoto, AnUpdateGivesTheItemAsItWas) {
  const ddb::Write write{.table = kTable,
                         .condition = "attribute_not_exists(#u) OR #u < :new",
                         .names = {{"#u", "updatedAt"}},
                         .values = {{":new", ddb::Integer(100)}},
                         .deadline = Soon()};
  auto made = ddb::UpdateItemGivingOld(write, KeyOf("f5"), "SET #u = :new");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(*made, std::nullopt);

  ddb::Write newer = write;
  newer.values = {{":new", ddb::Integer(200)}};
  auto updated = ddb::UpdateItemGivingOld(newer, KeyOf("f5"), "SET #u = :new");
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  EXPECT_EQ(*updated, (ddb::Item{{"pk", ddb::String("f5")}, {"updatedAt", ddb::Integer(100)}}));

  auto older = ddb::UpdateItemGivingOld(write, KeyOf("f5"), "SET #u = :new");
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().kind, ddb::kConditionFailed);
  EXPECT_EQ(Stored("f5"), R"({"pk":{"S":"f5"},"updatedAt":{"N":"200"}})");
}

// Errors other than a failed condition are the service's failure kind,
// and so is no answer at all.
TEST_F(DynamoDbOnMoto, OtherErrorsAreTheServicesFailure) {
  auto noTable = ddb::GetItem("absent-table", KeyOf("f1"), Soon());
  ASSERT_FALSE(noTable.has_value());
  EXPECT_EQ(noTable.error().kind, ddb::kFailureKind);
  EXPECT_NE(noTable.error().message.find("DynamoDB GetItem of absent-table: status 400: "
                                         "ResourceNotFoundException"),
            std::string::npos)
      << noTable.error().message;

  auto malformed = ddb::UpdateItem({.table = kTable, .deadline = Soon()}, KeyOf("f3"), "SET");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, ddb::kFailureKind);
  EXPECT_NE(malformed.error().message.find("ValidationException"), std::string::npos)
      << malformed.error().message;

  // A closed port, with too little time left for a retry.
  setenv("AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:1", 1);
  auto unreachable = ddb::PutItem({.table = kTable, .deadline = Soon() - 29s}, KeyOf("f4"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, ddb::kFailureKind);
}

}  // namespace
}  // namespace systemtest
