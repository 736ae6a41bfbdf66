#include "platform/lambda/events.h"

#include <array>
#include <string_view>

#include "platform/numtext/number_text.h"

namespace lambda {
namespace {

// Of a text from the message that a failure quotes: enough to recognise it,
// never a whole payload.
constexpr size_t kShownBytes = 64;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of the `count` digits at `at`, or -1 when any of them is not a digit.
int DigitsAt(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool HasAt(std::string_view text, size_t at, char c) {
  return at < text.size() && text[at] == c;
}

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// "YYYY-MM-DD" with the day inside its month.
bool IsFullDate(std::string_view text) {
  int year = DigitsAt(text, 0, 4), month = DigitsAt(text, 5, 2), day = DigitsAt(text, 8, 2);
  return year >= 0 && HasAt(text, 4, '-') && HasAt(text, 7, '-') && month >= 1 && month <= 12 &&
         day >= 1 && day <= DaysInMonth(year, month);
}

// "HH:MM" within a day's hours and minutes.
bool IsHoursMinutes(std::string_view text, size_t at) {
  int hour = DigitsAt(text, at, 2), minute = DigitsAt(text, at + 3, 2);
  return hour >= 0 && hour <= 23 && HasAt(text, at + 2, ':') && minute >= 0 && minute <= 59;
}

// "HH:MM:SS[.fraction]" followed by "Z" or "±HH:MM", from `at` to the end.
bool IsTimeWithOffset(std::string_view text, size_t at) {
  int second = DigitsAt(text, at + 6, 2);
  if (!IsHoursMinutes(text, at) || !HasAt(text, at + 5, ':') || second < 0 || second > 59) {
    return false;
  }
  size_t i = at + 8;
  if (HasAt(text, i, '.')) {
    size_t digits = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == digits) return false;
  }
  if (HasAt(text, i, 'Z')) return i + 1 == text.size();
  return (HasAt(text, i, '+') || HasAt(text, i, '-')) && i + 6 == text.size() &&
         IsHoursMinutes(text, i + 1);
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM).
bool IsRfc3339DateTime(std::string_view text) {
  return IsFullDate(text) && HasAt(text, 10, 'T') && IsTimeWithOffset(text, 11);
}

// The notification's time must be a real date-time: a text that merely looks
// like one would otherwise slip through as an ordinary string.
json::Status DecodeTimestamp(json::Cursor value, SNSEntity& entity) {
  if (value.kind() == json::Kind::Null) return {};
  if (value.kind() != json::Kind::Text) return json::KindMismatch(value, "string");
  std::string text = json::StringOf(value);
  if (!IsRfc3339DateTime(text)) {
    // Quoted with its control characters escaped: the text stays one line
    // wherever the error is logged.
    return platform::Fail("TimestampError", "parsing time " + numtext::QuoteCut(text, kShownBytes) +
                                                ": \"Timestamp\" is not an RFC 3339 date-time");
  }
  entity.Timestamp = std::move(text);
  return {};
}

// The payload as ParsePayload reads it, decoded as `Event`.
template <class Event>
json::Status DecodeParsed(std::string_view payload, Event& out) {
  auto document = ParsePayload(payload);
  if (!document) return std::unexpected(document.error());
  return Decode(json::Cursor{&*document, 0}, out);
}

}  // namespace

json::Status Decode(json::Cursor value, ClientApplication& out) {
  static constexpr std::array kFields{
      json::field<&ClientApplication::InstallationID>("installation_id"),
      json::field<&ClientApplication::AppTitle>("app_title"),
      json::field<&ClientApplication::AppVersionCode>("app_version_code"),
      json::field<&ClientApplication::AppPackageName>("app_package_name"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, ClientContext& out) {
  static constexpr std::array kFields{
      json::field<&ClientContext::Client>("client"),
      json::field<&ClientContext::Env>("env"),
      json::field<&ClientContext::Custom>("custom"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, CognitoIdentity& out) {
  static constexpr std::array kFields{
      json::field<&CognitoIdentity::CognitoIdentityID>("cognitoIdentityId"),
      json::field<&CognitoIdentity::CognitoIdentityPoolID>("cognitoIdentityPoolId"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, SNSEntity& out) {
  static constexpr std::array kFields{
      json::field<&SNSEntity::Signature>("Signature"),
      json::field<&SNSEntity::MessageID>("MessageId"),
      json::field<&SNSEntity::Type>("Type"),
      json::field<&SNSEntity::TopicArn>("TopicArn"),
      json::field<&SNSEntity::MessageAttributes>("MessageAttributes"),
      json::field<&SNSEntity::SignatureVersion>("SignatureVersion"),
      json::Field<SNSEntity>{"Timestamp", DecodeTimestamp},
      json::field<&SNSEntity::SigningCertURL>("SigningCertUrl"),
      json::field<&SNSEntity::Message>("Message"),
      json::field<&SNSEntity::UnsubscribeURL>("UnsubscribeUrl"),
      json::field<&SNSEntity::Subject>("Subject"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, SNSEventRecord& out) {
  static constexpr std::array kFields{
      json::field<&SNSEventRecord::EventVersion>("EventVersion"),
      json::field<&SNSEventRecord::EventSubscriptionArn>("EventSubscriptionArn"),
      json::field<&SNSEventRecord::EventSource>("EventSource"),
      json::field<&SNSEventRecord::SNS>("Sns"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, SNSEvent& out) {
  static constexpr std::array kFields{json::field<&SNSEvent::Records>("Records")};
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, SQSMessage& out) {
  static constexpr std::array kFields{
      json::field<&SQSMessage::MessageID>("messageId"),
      json::field<&SQSMessage::ReceiptHandle>("receiptHandle"),
      json::field<&SQSMessage::Body>("body"),
      json::field<&SQSMessage::Attributes>("attributes"),
      json::field<&SQSMessage::MessageAttributes>("messageAttributes"),
      json::field<&SQSMessage::MD5OfBody>("md5OfBody"),
      json::field<&SQSMessage::EventSource>("eventSource"),
      json::field<&SQSMessage::EventSourceARN>("eventSourceARN"),
      json::field<&SQSMessage::AWSRegion>("awsRegion"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, SQSEvent& out) {
  static constexpr std::array kFields{json::field<&SQSEvent::Records>("Records")};
  return json::DecodeRecord(value, out, kFields);
}

platform::Result<SQSEvent> DecodeSQSPayload(std::string_view payload) {
  SQSEvent event;
  if (auto decoded = DecodeParsed(payload, event); !decoded)
    return std::unexpected(decoded.error());
  return event;
}

platform::Result<SNSEventRecord> DecodeQueuedNotification(const SQSMessage& message) {
  const std::string where = "the body of SQS message " + numtext::Quote(message.MessageID) + ": ";
  // Its keys are those of the SNS event's "Sns" object, but for the case of
  // "SigningCertURL" and "UnsubscribeURL", which the member rules match.
  SNSEventRecord record;
  if (auto decoded = json::DecodeText(message.Body, record.SNS); !decoded) {
    return platform::Fail(decoded.error().kind, where + decoded.error().message);
  }
  const std::string& type = record.SNS.Type;
  if (type != "Notification") {
    // A raw delivery's body (the published text itself) has no "Type".
    std::string what = where + "not an SNS notification (\"Type\" ";
    if (type.empty()) {
      what += "missing)";
    } else {
      what += numtext::QuoteCut(type, kShownBytes) + ")";
    }
    return platform::Fail("NotificationError", what);
  }
  // As the topic would have handed it over itself.
  record.EventSource = "aws:sns";
  return record;
}

platform::Result<json::Document> ParsePayload(std::string_view payload) {
  return json::Parse(payload, json::Extent::FirstValue);
}

json::Status DecodePayload(std::string_view payload, SNSEvent& out) {
  return DecodeParsed(payload, out);
}

}  // namespace lambda
