#include "platform/aws/dynamodb.h"

#include <array>
#include <string>

#include "platform/aws/request.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/numtext/number_text.h"

namespace aws::dynamodb {
namespace {

constexpr std::array<KindOfErrorType, 1> kKindsByType{
    {{.type = "ConditionalCheckFailedException", .kind = kConditionFailed}}};

platform::Error Failure(std::string_view operation, std::string_view table, std::string_view what,
                        std::string_view kind = kFailureKind) {
  return platform::Error{std::string(kind), "DynamoDB " + std::string(operation) + " of " +
                                                std::string(table) + ": " + std::string(what)};
}

// The answer's body to a successful request, or the failure that stands
// for its absence or its error status.
platform::Result<std::string> Call(std::string_view operation, std::string_view table,
                                   std::string_view body, Deadline deadline) {
  const std::string target = "DynamoDB_20120810." + std::string(operation);
  auto answer = PostForBody({.service = kService,
                             .target = target,
                             .contentType = "application/x-amz-json-1.0",
                             .body = body,
                             .timeout = kRequestTimeout,
                             .deadline = deadline},
                            kFailureKind, kKindsByType);
  if (!answer) {
    return std::unexpected(Failure(operation, table, answer.error().message, answer.error().kind));
  }
  return answer;
}

// {"name":{"S":"text"},"count":{"N":"3"}}
void WriteItem(json::Writer& writer, const Item& item) {
  writer.BeginObject();
  for (const auto& [name, attribute] : item) {
    writer.Key(name);
    writer.BeginObject();
    writer.Key(attribute.type == Attribute::Type::Number ? "N" : "S");
    writer.String(attribute.text);
    writer.EndObject();
  }
  writer.EndObject();
}

// The members every write shares; the service refuses an empty map of
// names or values, so none is sent.
void WriteExpressions(json::Writer& writer, const Write& write) {
  if (!write.condition.empty()) {
    writer.Key("ConditionExpression");
    writer.String(write.condition);
  }
  if (!write.names.empty()) {
    writer.Key("ExpressionAttributeNames");
    writer.BeginObject();
    for (const auto& [placeholder, name] : write.names) {
      writer.Key(placeholder);
      writer.String(name);
    }
    writer.EndObject();
  }
  if (!write.values.empty()) {
    writer.Key("ExpressionAttributeValues");
    WriteItem(writer, write.values);
  }
}

void BeginRequest(json::Writer& writer, std::string_view table) {
  writer.BeginObject();
  writer.Key("TableName");
  writer.String(table);
}

// One attribute of an answer's item; of other types than S and N, none.
std::optional<Attribute> ReadAttribute(json::Cursor value) {
  std::optional<Attribute> attribute;
  if (value.kind() != json::Kind::Object) return attribute;
  (void)json::ForEachMember(value, [&](std::string_view type, json::Cursor text) -> json::Status {
    if ((type == "S" || type == "N") && text.kind() == json::Kind::Text) {
      attribute = Attribute{type == "N" ? Attribute::Type::Number : Attribute::Type::String,
                            json::StringOf(text)};
    }
    return {};
  });
  return attribute;
}

// An answer that holds an item as its member `member`, or none.
platform::Result<std::optional<Item>> ReadItemAnswer(std::string_view body,
                                                     std::string_view member) {
  auto document = json::ParseObject(body);
  if (!document)
    return platform::Fail(std::string(kFailureKind), "the answer is not a JSON object");
  std::optional<Item> item;
  auto read = json::ForEachMember(
      json::Cursor{&*document, 0}, [&](std::string_view key, json::Cursor value) -> json::Status {
        if (key != member || value.kind() == json::Kind::Null) return {};
        if (value.kind() != json::Kind::Object) return json::KindMismatch(value, "object");
        item.emplace();
        return json::ForEachMember(value, [&](std::string_view name, json::Cursor attribute) {
          if (auto read = ReadAttribute(attribute))
            item->insert_or_assign(std::string(name), *read);
          return json::Status{};
        });
      });
  if (!read) {
    return platform::Fail(std::string(kFailureKind),
                          std::string(member) + ": " + read.error().message);
  }
  return item;
}

}  // namespace

Attribute String(std::string text) {
  return {Attribute::Type::String, std::move(text)};
}

Attribute Integer(std::int64_t value) {
  return {Attribute::Type::Number, std::to_string(value)};
}

Attribute Number(double value) {
  return {Attribute::Type::Number, numtext::FormatPlain(value)};
}

std::string GetItemBody(std::string_view table, const Item& key) {
  json::Writer writer;
  BeginRequest(writer, table);
  writer.Key("Key");
  WriteItem(writer, key);
  writer.Key("ConsistentRead");
  writer.Bool(true);
  writer.EndObject();
  return writer.Take();
}

std::string PutItemBody(const Write& write, const Item& item) {
  json::Writer writer;
  BeginRequest(writer, write.table);
  writer.Key("Item");
  WriteItem(writer, item);
  WriteExpressions(writer, write);
  writer.EndObject();
  return writer.Take();
}

std::string UpdateItemBody(const Write& write, const Item& key, std::string_view update,
                           bool givingOld) {
  json::Writer writer;
  BeginRequest(writer, write.table);
  writer.Key("Key");
  WriteItem(writer, key);
  writer.Key("UpdateExpression");
  writer.String(update);
  WriteExpressions(writer, write);
  if (givingOld) {
    writer.Key("ReturnValues");
    writer.String("ALL_OLD");
  }
  writer.EndObject();
  return writer.Take();
}

platform::Result<std::optional<Item>> ReadGetItemAnswer(std::string_view body) {
  return ReadItemAnswer(body, "Item");
}

platform::Result<std::optional<Item>> ReadUpdateItemAnswer(std::string_view body) {
  return ReadItemAnswer(body, "Attributes");
}

platform::Result<std::optional<Item>> GetItem(std::string_view table, const Item& key,
                                              Deadline deadline) {
  auto answer = Call("GetItem", table, GetItemBody(table, key), deadline);
  if (!answer) return std::unexpected(answer.error());
  auto item = ReadGetItemAnswer(*answer);
  if (!item) return std::unexpected(Failure("GetItem", table, item.error().message));
  return item;
}

platform::Status PutItem(const Write& write, const Item& item) {
  auto answer = Call("PutItem", write.table, PutItemBody(write, item), write.deadline);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

platform::Status UpdateItem(const Write& write, const Item& key, std::string_view update) {
  auto answer = Call("UpdateItem", write.table, UpdateItemBody(write, key, update), write.deadline);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

platform::Result<std::optional<Item>> UpdateItemGivingOld(const Write& write, const Item& key,
                                                          std::string_view update) {
  auto answer =
      Call("UpdateItem", write.table, UpdateItemBody(write, key, update, true), write.deadline);
  if (!answer) return std::unexpected(answer.error());
  auto item = ReadUpdateItemAnswer(*answer);
  if (!item) return std::unexpected(Failure("UpdateItem", write.table, item.error().message));
  return item;
}

}  // namespace aws::dynamodb
