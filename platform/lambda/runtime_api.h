// The three operations of the AWS Lambda Runtime API (2018-06-01) that the
// runtime client uses: next invocation, invocation response, invocation error.
// Their failures carry the texts with which the runtime client ends.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/lambda/runtime_http.h"

namespace lambda {

// The User-Agent of every request: names this runtime client.
inline constexpr std::string_view kUserAgent = "guardduty-feishu-runtime/1.0";

// One invocation as the service handed it out.
struct Invocation {
  http::ReplyHead head;  // the metadata travels in the reply's headers
  std::string payload;
};

struct RuntimeApi {
  std::string base;  // "http://HOST:PORT/2018-06-01/runtime/invocation/"
  platform::Result<http::Endpoint> endpoint;
  http::Connection connection;  // opened at the first request, then kept

  // `authority` as AWS_LAMBDA_RUNTIME_API gives it: "host:port".
  explicit RuntimeApi(std::string_view authority);
};

// Waits, without a time limit, for the next invocation.
platform::Result<Invocation> NextInvocation(RuntimeApi& api);

// The invocation's result, `body` being its JSON text. A status other than
// 202 is a failure.
platform::Status SendResponse(RuntimeApi& api, std::string_view requestId, std::string_view body);

// The invocation's error record (JSON).
platform::Status SendError(RuntimeApi& api, std::string_view requestId, std::string_view record);

}  // namespace lambda
