// What a message of the queue of undelivered findings holds. Three kinds of
// body keep a finding:
// - Lambda's record of an asynchronous invocation that failed after its
//   retries: {"version":"1.0","timestamp":…,"requestContext":{"requestId",
//   "functionArn","condition","approximateInvokeCount"},"requestPayload":
//   <the invocation's payload, the SNS event>,"responseContext":…,
//   "responsePayload":…};
// - an SNS notification as SNS delivers it to a queue (without raw message
//   delivery), moved there after it failed as often as its queue allows, or
//   that SNS could not deliver to the buffer queue at all:
//   {"Type":"Notification","MessageId":…,"TopicArn":…,"Message":<the
//   finding's event as text>,"Timestamp":…,…};
// - the EventBridge event itself, which the findings rule could not
//   publish to the topic: {"version":"0","id":…,"detail-type":…,
//   "source":…,…,"detail":{…}}.
#pragma once

#include <string>
#include <string_view>

#include "platform/lambda/events.h"

// The invocation payload that asks for a replay of the queue:
// {"replay":"undelivered"}.
bool IsReplayRequest(std::string_view payload);

struct KeptFinding {
  enum Kind {
    kInvocation,     // `event` is the payload of an invocation to make again
    kReplayRequest,  // the record of a replay request: nothing to make again
    kUnknown,        // not a body of either kind; `why` says what it is not
  };
  // Which of the three kinds of body it is, whether or not it holds a
  // finding: a tool that is handed a body tells a kept one by it.
  enum Form {
    kNoForm,            // none of the three
    kInvocationRecord,  // Lambda's record of a failed invocation
    kNotification,      // an SNS notification
    kEvent,             // the EventBridge event that the rule kept
  };
  Kind kind = kUnknown;
  lambda::SNSEvent event;  // at least one record, for kInvocation
  std::string why;
  Form form = kNoForm;
};

KeptFinding ReadKeptFinding(std::string_view body);
