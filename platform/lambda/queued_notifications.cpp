#include "platform/lambda/queued_notifications.h"

#include <utility>

namespace lambda {

std::optional<platform::Status> HandleQueuedNotifications(const Context& ctx, const SNSEvent& event,
                                                          Handler handler) {
  if (event.Records.empty() || event.Records.front().EventSource != "aws:sqs") return std::nullopt;
  auto queued = DecodeSQSPayload(ctx.Payload);
  if (!queued) return std::unexpected(queued.error());
  for (const SQSMessage& message : queued->Records) {
    auto record = DecodeQueuedNotification(message);
    if (!record) return std::unexpected(record.error());
    Context context = ctx;
    context.Payload.clear();  // the handler's event is the notification, not the queue's
    SNSEvent notification;
    notification.Records.push_back(std::move(*record));
    if (platform::Status handled = handler(std::move(context), std::move(notification)); !handled) {
      return handled;
    }
  }
  return platform::Status{};
}

}  // namespace lambda
