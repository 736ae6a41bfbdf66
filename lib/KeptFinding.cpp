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
  std::optional<json::Cursor> detailType;
  std::optional<json::Cursor> source;
  std::optional<json::Cursor> detail;
};

BodyMembers ReadMembers(json::Cursor object) {
  BodyMembers members;
  (void)json::ForEachMember(object, [&](std::string_view key, json::Cursor value) -> json::Status {
    if (key == "requestContext") members.requestContext = value;
    if (key == "requestPayload") members.requestPayload = value;
    if (key == "Type") members.type = value;
    if (key == "replay") members.replay = value;
    if (key == "detail-type") members.detailType = value;
    if (key == "source") members.source = value;
    if (key == "detail") members.detail = value;
    return {};
  });
  return members;
}

bool IsText(const std::optional<json::Cursor>& value, std::string_view text) {
  return value && value->kind() == json::Kind::Text && json::StringOf(*value) == text;
}

bool IsKind(const std::optional<json::Cursor>& value, json::Kind kind) {
  return value && value->kind() == kind;
}

bool IsReplayRequest(json::Cursor payload) {
  return payload.kind() == json::Kind::Object && IsText(ReadMembers(payload).replay, "undelivered");
}

KeptFinding Unknown(std::string why) {
  return {.kind = KeptFinding::kUnknown,
          .event = {},
          .why = std::move(why),
          .form = KeptFinding::kNoForm};
}

KeptFinding Invocation(lambda::SNSEvent event) {
  if (event.Records.empty()) return Unknown("its payload holds no SNS record");
  return {.kind = KeptFinding::kInvocation,
          .event = std::move(event),
          .why = {},
          .form = KeptFinding::kNoForm};
}

// Lambda's record: its payload decoded as the runtime client decodes one.
KeptFinding FromInvocationRecord(json::Cursor payload) {
  if (IsReplayRequest(payload))
    return {
        .kind = KeptFinding::kReplayRequest, .event = {}, .why = {}, .form = KeptFinding::kNoForm};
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

// EventBridge's event: the message that the topic would have carried, as
// the rule would have published it, unchanged.
KeptFinding FromEvent(std::string_view body) {
  lambda::SNSEventRecord record{
      .EventVersion = "1.0", .EventSubscriptionArn = {}, .EventSource = "aws:sns", .SNS = {}};
  record.SNS.Type = "Notification";
  record.SNS.Message = std::string(body);
  return Invocation(lambda::SNSEvent{.Records = {std::move(record)}});
}

KeptFinding Of(KeptFinding::Form form, KeptFinding kept) {
  kept.form = form;
  return kept;
}

bool IsEvent(const BodyMembers& members) {
  return IsKind(members.detailType, json::Kind::Text) && IsKind(members.source, json::Kind::Text) &&
         IsKind(members.detail, json::Kind::Object);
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
  auto document = json::ParseObject(body);
  if (!document) {
    return Unknown("it is not a JSON object");
  }
  const json::Cursor object{&*document, 0};
  const BodyMembers members = ReadMembers(object);
  if (IsKind(members.requestContext, json::Kind::Object) && members.requestPayload) {
    return Of(KeptFinding::kInvocationRecord, FromInvocationRecord(*members.requestPayload));
  }
  if (IsText(members.type, "Notification")) {
    return Of(KeptFinding::kNotification, FromNotification(object));
  }
  if (IsEvent(members)) return Of(KeptFinding::kEvent, FromEvent(body));
  return Unknown(
      "it is neither Lambda's record of a failed invocation, an SNS notification nor an "
      "EventBridge event");
}
