#include "lib/KeptFinding.h"

#include <optional>

#include "platform/json/reader.h"

namespace {

// The members of a body that tell its kind; of duplicates the last counts.
struct BodyMembers {
  std::optional<json::Cursor> requestContext;
  std::optional<json::Cursor> requestPayload;
  std::optional<json::Cursor> type;
  std::optional<json::Cursor> replay;
};

BodyMembers ReadMembers(json::Cursor object) {
  BodyMembers members;
  (void)json::ForEachMember(object, [&](std::string_view key, json::Cursor value) -> json::Status {
    if (key == "requestContext") members.requestContext = value;
    if (key == "requestPayload") members.requestPayload = value;
    if (key == "Type") members.type = value;
    if (key == "replay") members.replay = value;
    return {};
  });
  return members;
}

bool IsText(const std::optional<json::Cursor>& value, std::string_view text) {
  return value && value->kind() == json::Kind::Text && json::StringOf(*value) == text;
}

bool IsReplayRequest(json::Cursor payload) {
  return payload.kind() == json::Kind::Object && IsText(ReadMembers(payload).replay, "undelivered");
}

KeptFinding Unknown(std::string why) {
  return {.kind = KeptFinding::kUnknown, .event = {}, .why = std::move(why)};
}

KeptFinding Invocation(lambda::SNSEvent event) {
  if (event.Records.empty()) return Unknown("its payload holds no SNS record");
  return {.kind = KeptFinding::kInvocation, .event = std::move(event), .why = {}};
}

// Lambda's record: its payload decoded as the runtime client decodes one.
KeptFinding FromInvocationRecord(json::Cursor payload) {
  if (IsReplayRequest(payload))
    return {.kind = KeptFinding::kReplayRequest, .event = {}, .why = {}};
  lambda::SNSEvent event;
  if (auto decoded = lambda::Decode(payload, event); !decoded) {
    return Unknown("its payload is not an SNS event: " + decoded.error().message);
  }
  return Invocation(std::move(event));
}

// SNS's notification: the record of an invocation that SNS would have made.
KeptFinding FromNotification(json::Cursor notification) {
  lambda::SNSEventRecord record{
      .EventVersion = "1.0", .EventSubscriptionArn = {}, .EventSource = "aws:sns", .SNS = {}};
  if (auto decoded = lambda::Decode(notification, record.SNS); !decoded) {
    return Unknown("it is not an SNS notification: " + decoded.error().message);
  }
  return Invocation(lambda::SNSEvent{.Records = {std::move(record)}});
}

}  // namespace

bool IsReplayRequest(std::string_view payload) {
  // An SNS event, the usual payload, is told apart without being parsed
  // again: in it a "replay" member could only stand inside the message's
  // text, where its quotes are escaped.
  if (payload.find("\"replay\"") == std::string_view::npos) return false;
  auto document = json::Parse(payload);
  return document && !document->tape.empty() && IsReplayRequest(json::Cursor{&*document, 0});
}

KeptFinding ReadKeptFinding(std::string_view body) {
  auto document = json::Parse(body);
  if (!document || document->tape.empty() || document->tape[0].kind != json::Kind::Object) {
    return Unknown("it is not a JSON object");
  }
  const json::Cursor object{&*document, 0};
  const BodyMembers members = ReadMembers(object);
  if (members.requestContext && members.requestContext->kind() == json::Kind::Object &&
      members.requestPayload) {
    return FromInvocationRecord(*members.requestPayload);
  }
  if (IsText(members.type, "Notification")) return FromNotification(object);
  return Unknown("it is neither Lambda's record of a failed invocation nor an SNS notification");
}
