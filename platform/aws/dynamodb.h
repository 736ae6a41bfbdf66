// Amazon DynamoDB's GetItem, PutItem and UpdateItem on one item at a time:
// requests in the service's JSON 1.0 protocol (see request.h for the
// address and the signing). Items hold string and number attributes only;
// what they mean is the caller's business.
//
// Written here rather than taken from an SDK, for the reasons given in
// secrets_manager.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/request.h"
#include "platform/error/error.h"

namespace aws::dynamodb {

// The service's row. In GovCloud its plain hosts are its FIPS endpoints,
// by the SDKs' endpoint rules.
inline constexpr Service kService{.endpointPrefix = "dynamodb",
                                  .endpointVariable = "AWS_ENDPOINT_URL_DYNAMODB",
                                  .signingName = "dynamodb",
                                  .plainHostIsFipsInGovCloud = true};

// Bound on one exchange with the service, connection included.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// The failure kind of a write whose condition the item did not meet
// (the service's ConditionalCheckFailedException).
inline constexpr std::string_view kConditionFailed = "ConditionFailed";
// The failure kind of every other error of the service, or of no answer.
inline constexpr std::string_view kFailureKind = "DynamoDbError";

// When the caller must be done: every request, with its retries, ends by then.
using Deadline = std::chrono::steady_clock::time_point;

// One attribute's value: a string ("S") or a number ("N"). A number is
// kept as the decimal text DynamoDB exchanges (up to 38 digits exactly).
struct Attribute {
  enum class Type { String, Number };
  Type type = Type::String;
  std::string text;

  bool operator==(const Attribute&) const = default;
};

Attribute String(std::string text);
Attribute Integer(std::int64_t value);
// Plain decimal, the shortest that reads back as `value`; NaN and the
// infinities are no DynamoDB number, and the service refuses them.
Attribute Number(double value);

// Attributes by name: an item, a key, or the values of an expression
// (":name").
using Item = std::map<std::string, Attribute, std::less<>>;

// Names that stand for attribute names in expressions ("#at" for a
// reserved word, say).
using Names = std::map<std::string, std::string, std::less<>>;

// What a conditional write gives beside its item or key: the condition
// (empty: none), and the names and values its expressions use.
struct Write {
  std::string_view table;
  std::string_view condition{};  // ConditionExpression: "attribute_not_exists(pk)"
  Names names{};                 // ExpressionAttributeNames
  Item values{};                 // ExpressionAttributeValues
  Deadline deadline{};
};

// The item with `key`, read consistently (it shows every write that
// succeeded before), or none when the table holds none. Attributes of other
// types than string and number are left out. The service is
// https://dynamodb[-fips].<region>.<DNS suffix of the region's partition>
// (in GovCloud the plain host is the FIPS one), or the address in
// AWS_ENDPOINT_URL_DYNAMODB, else AWS_ENDPOINT_URL. Failure kinds:
// "ConfigError" (no region, a malformed AWS_USE_FIPS_ENDPOINT) and
// kFailureKind (no credentials, no answer, an error answer naming the
// service's error type and message, or an answer that is not GetItem's).
// No failure text shows the secret access key or the session token. Each
// request is tried again as aws::Post says.
platform::Result<std::optional<Item>> GetItem(std::string_view table, const Item& key,
                                              Deadline deadline);

// Writes `item` whole, in place of any item with its key, when the
// condition holds. Failure kinds as GetItem's, and kConditionFailed.
platform::Status PutItem(const Write& write, const Item& item);

// Applies `update` ("SET #n = :n ADD #c :one") to the item with `key`, made
// if none exists, when the condition holds. Failure kinds as PutItem's.
platform::Status UpdateItem(const Write& write, const Item& key, std::string_view update);

// UpdateItem, giving the item as it was before the update (ReturnValues
// ALL_OLD), or none where the update made it.
platform::Result<std::optional<Item>> UpdateItemGivingOld(const Write& write, const Item& key,
                                                          std::string_view update);

// The requests' JSON bodies, as the operations above send them.
std::string GetItemBody(std::string_view table, const Item& key);
std::string PutItemBody(const Write& write, const Item& item);
std::string UpdateItemBody(const Write& write, const Item& key, std::string_view update,
                           bool givingOld = false);

// GetItem's answer: {"Item":{…}}, or {} when there is no such item.
// Failure kind kFailureKind when it is neither.
platform::Result<std::optional<Item>> ReadGetItemAnswer(std::string_view body);

// UpdateItemGivingOld's answer: {"Attributes":{…}}, or {} when there was
// no item. Failure kind kFailureKind when it is neither.
platform::Result<std::optional<Item>> ReadUpdateItemAnswer(std::string_view body);

}  // namespace aws::dynamodb
