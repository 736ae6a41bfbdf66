#include "platform/lambda/queued_notifications.h"

#include <utility>

#include "platform/json/writer.h"

namespace lambda {

std::optional<platform::Result<std::vector<QueuedNotification>>> QueuedNotifications(
    json::Cursor payload, const SNSEvent& event) {
  if (event.Records.empty() || event.Records.front().EventSource != "aws:sqs") return std::nullopt;
  SQSEvent queued;
  if (auto decoded = Decode(payload, queued); !decoded) return std::unexpected(decoded.error());
  std::vector<QueuedNotification> notifications;
  notifications.reserve(queued.Records.size());
  for (const SQSMessage& message : queued.Records) {
    notifications.push_back({message.MessageID, DecodeQueuedNotification(message)});
  }
  return notifications;
}

std::string BatchItemFailures(const std::vector<std::string>& messageIds) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("batchItemFailures");
  writer.BeginArray();
  for (const std::string& id : messageIds) {
    writer.BeginObject();
    writer.Key("itemIdentifier");
    writer.String(id);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return writer.Take();
}

}  // namespace lambda
