// The runtime client's decoders of what the Runtime API hands out: the
// invocation payload (an SNS notification event, of which only the first
// JSON value is read, or an SQS event whose bodies hold SNS notifications)
// and the JSON headers for the client context and the cognito identity
// (whole texts).
//
// Properties: a payload that is exactly one value decodes the same whether
// or not the rest is examined; bytes after a complete object, array or
// string never change the outcome; decoded texts are valid UTF-8; a
// timestamp kept is a date-time of the RFC 3339 shape; a queued body either
// gives a notification or fails naming its message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/lambda/events.h"
#include "platform/numtext/number_text.h"

namespace {

using fuzzing::IsValidUtf8;
using fuzzing::Require;

// A canonical text of everything decoded, for comparing two decodings.
std::string Canonical(const lambda::SNSEvent& event) {
  json::Writer out;
  out.BeginArray();
  for (const lambda::SNSEventRecord& record : event.Records) {
    const lambda::SNSEntity& sns = record.SNS;
    for (const std::string* text :
         {&record.EventVersion, &record.EventSubscriptionArn, &record.EventSource, &sns.Signature,
          &sns.MessageID, &sns.Type, &sns.TopicArn, &sns.SignatureVersion, &sns.Timestamp,
          &sns.SigningCertURL, &sns.Message, &sns.UnsubscribeURL, &sns.Subject}) {
      Require(IsValidUtf8(*text), "decoded text is UTF-8", *text);
      out.String(*text);
    }
    std::string why;
    Require(fuzzing::IsWellFormedTree(json::Value{sns.MessageAttributes}, &why),
            "message attributes well formed", why);
    json::Write(out, json::Value{sns.MessageAttributes});
  }
  out.EndArray();
  return out.Take();
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), checked by shape only.
bool LooksLikeDateTime(std::string_view text) {
  const auto digitsAt = [&](size_t at, size_t count) {
    if (at + count > text.size()) return false;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  if (!(digitsAt(0, 4) && text.substr(4, 1) == "-" && digitsAt(5, 2) && text.substr(7, 1) == "-" &&
        digitsAt(8, 2) && text.substr(10, 1) == "T" && digitsAt(11, 2) &&
        text.substr(13, 1) == ":" && digitsAt(14, 2) && text.substr(16, 1) == ":" &&
        digitsAt(17, 2))) {
    return false;
  }
  size_t at = 19;
  if (text.substr(at, 1) == ".") {
    const size_t first = ++at;
    while (digitsAt(at, 1)) ++at;
    if (at == first) return false;
  }
  const std::string_view zone = text.substr(at);
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         digitsAt(at + 1, 2) && zone[3] == ':' && digitsAt(at + 4, 2));
}

void CheckPayload(std::string_view text) {
  lambda::SNSEvent first;
  const auto status = lambda::DecodePayload(text, first);
  lambda::SNSEvent whole;
  const auto wholeStatus = json::DecodeText(text, whole, json::Extent::WholeText);
  if (!status) {
    Require(!status.error().message.empty(), "payload error carries a message");
    Require(!wholeStatus, "a payload refused as a first value is refused whole");
    return;
  }
  const std::string decoded = Canonical(first);
  for (const lambda::SNSEventRecord& record : first.Records) {
    const std::string& time = record.SNS.Timestamp;
    Require(time.empty() || LooksLikeDateTime(time), "kept timestamp is a date-time", time);
  }
  if (!wholeStatus) return;
  Require(Canonical(whole) == decoded, "whole and first-value decoding agree");

  // After a value that closes itself, nothing that follows is examined.
  const auto document = json::Parse(text);
  const json::Kind kind = document->tape.at(0).kind;
  if (kind == json::Kind::Object || kind == json::Kind::List || kind == json::Kind::Text) {
    const std::string trimmed(text.substr(0, text.find_last_not_of(" \t\r\n") + 1));
    lambda::SNSEvent followed;
    const auto followedStatus = lambda::DecodePayload(trimmed + "\x01}]\"" + trimmed, followed);
    Require(followedStatus.has_value(), "bytes after the first value are not examined");
    Require(Canonical(followed) == decoded, "bytes after the first value change nothing");
  }
}

void CheckNotification(const lambda::SQSMessage& message) {
  const auto record = lambda::DecodeQueuedNotification(message);
  if (!record) {
    Require(record.error().message.starts_with("the body of SQS message " +
                                               numtext::Quote(message.MessageID)),
            "a body's failure names its message", record.error().message);
    return;
  }
  Require(record->SNS.Type == "Notification", "a queued body gives a notification");
  lambda::SNSEvent event;
  event.Records.push_back(*record);
  const std::string& time = record->SNS.Timestamp;
  Require(time.empty() || LooksLikeDateTime(time), "kept timestamp is a date-time", time);
  Canonical(event);
}

// The text as an SQS event, and as one queued message's body.
void CheckQueued(std::string_view text) {
  lambda::SQSMessage message;
  message.MessageID = "fuzz";
  message.Body = std::string(text);
  CheckNotification(message);
  const auto event = lambda::DecodeSQSPayload(text);
  if (!event) {
    Require(!event.error().message.empty(), "SQS event error carries a message");
    return;
  }
  for (const lambda::SQSMessage& queued : event->Records) {
    Require(IsValidUtf8(queued.MessageID) && IsValidUtf8(queued.Body), "queued text is UTF-8");
    CheckNotification(queued);
  }
}

template <class Record>
void CheckHeader(std::string_view text, Record& record) {
  const auto status = json::DecodeText(text, record);
  if (!status) Require(!status.error().message.empty(), "header error carries a message");
}

void CheckHeaders(std::string_view text) {
  lambda::ClientContext context;
  CheckHeader(text, context);
  for (const std::string* text : {&context.Client.InstallationID, &context.Client.AppTitle,
                                  &context.Client.AppVersionCode, &context.Client.AppPackageName}) {
    Require(IsValidUtf8(*text), "client text is UTF-8", *text);
  }
  for (const auto* map : {&context.Env, &context.Custom}) {
    for (const auto& [key, value] : *map) {
      Require(IsValidUtf8(key) && IsValidUtf8(value), "client map entry is UTF-8", key);
    }
  }
  lambda::CognitoIdentity identity;
  CheckHeader(text, identity);
  Require(IsValidUtf8(identity.CognitoIdentityID) && IsValidUtf8(identity.CognitoIdentityPoolID),
          "identity text is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  CheckPayload(text);
  CheckQueued(text);
  CheckHeaders(text);
  return 0;
}
