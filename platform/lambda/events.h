// The records of an invocation: its context, which the Lambda runtime
// client hands to a handler with the payload; and the events a payload
// holds, as AWS publishes them: the SNS notification event, and the event
// of an SQS event source mapping, whose messages' bodies each hold an SNS
// notification as a topic delivers it to a subscribed queue.
// They decode by the member and value rules of the JSON reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace lambda {

struct ClientApplication {
  std::string InstallationID;  // "installation_id"
  std::string AppTitle;        // "app_title"
  std::string AppVersionCode;  // "app_version_code"
  std::string AppPackageName;  // "app_package_name"
};

struct ClientContext {
  ClientApplication Client;                   // "client"
  std::map<std::string, std::string> Env;     // "env"
  std::map<std::string, std::string> Custom;  // "custom"
};

struct CognitoIdentity {
  std::string CognitoIdentityID;      // "cognitoIdentityId"
  std::string CognitoIdentityPoolID;  // "cognitoIdentityPoolId"
};

struct Context {
  std::string AwsRequestID;
  int64_t DeadlineMs = 0;  // milliseconds since the Unix epoch
  std::string InvokedFunctionArn;
  lambda::ClientContext ClientContext;  // qualified: the member shares the type's name
  CognitoIdentity Identity;
  std::string TraceID;
};

struct SNSEntity {
  std::string Signature;           // "Signature"
  std::string MessageID;           // "MessageId"
  std::string Type;                // "Type"
  std::string TopicArn;            // "TopicArn"
  json::Object MessageAttributes;  // "MessageAttributes"
  std::string SignatureVersion;    // "SignatureVersion"
  std::string Timestamp;           // "Timestamp": RFC 3339 date-time, or empty for null
  std::string SigningCertURL;      // "SigningCertUrl"
  std::string Message;             // "Message"
  std::string UnsubscribeURL;      // "UnsubscribeUrl"
  std::string Subject;             // "Subject"
};

struct SNSEventRecord {
  std::string EventVersion;          // "EventVersion"
  std::string EventSubscriptionArn;  // "EventSubscriptionArn"
  std::string EventSource;           // "EventSource"
  SNSEntity SNS;                     // "Sns"
};

struct SNSEvent {
  std::vector<SNSEventRecord> Records;  // "Records"; null or missing: empty
};

struct SQSMessage {
  std::string MessageID;                          // "messageId"
  std::string ReceiptHandle;                      // "receiptHandle"
  std::string Body;                               // "body"
  std::map<std::string, std::string> Attributes;  // "attributes"
  json::Object MessageAttributes;                 // "messageAttributes"
  std::string MD5OfBody;                          // "md5OfBody"
  std::string EventSource;                        // "eventSource": "aws:sqs"
  std::string EventSourceARN;                     // "eventSourceARN"
  std::string AWSRegion;                          // "awsRegion"
};

struct SQSEvent {
  std::vector<SQSMessage> Records;  // "Records"; null or missing: empty
};

json::Status Decode(json::Cursor value, ClientApplication& out);
json::Status Decode(json::Cursor value, ClientContext& out);
json::Status Decode(json::Cursor value, CognitoIdentity& out);
json::Status Decode(json::Cursor value, SNSEntity& out);
json::Status Decode(json::Cursor value, SNSEventRecord& out);
json::Status Decode(json::Cursor value, SNSEvent& out);
json::Status Decode(json::Cursor value, SQSMessage& out);
json::Status Decode(json::Cursor value, SQSEvent& out);

// An invocation payload parsed, to be decoded as one event or more without
// being parsed again: only its first JSON value is read, whatever follows is
// not examined; an empty payload fails. The document views `payload`, which
// must outlive it.
platform::Result<json::Document> ParsePayload(std::string_view payload);

// Decodes an invocation payload as ParsePayload reads it.
json::Status DecodePayload(std::string_view payload, SNSEvent& out);

// The payload as an SQS event source mapping's event (whose records the
// member rules also read as SNS records of "EventSource" "aws:sqs"), read
// as ParsePayload reads it.
platform::Result<SQSEvent> DecodeSQSPayload(std::string_view payload);

// The SNS notification in a queued message's body (delivered without raw
// message delivery: "Type" "Notification", its "Message" the text that was
// published), as the one record of the SNS event that would have carried it
// ("EventSource" "aws:sns").
// Failure kinds those of the JSON reader, or "NotificationError" for a
// body of another "Type".
platform::Result<SNSEventRecord> DecodeQueuedNotification(const SQSMessage& message);

}  // namespace lambda
