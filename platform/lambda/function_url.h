// Invocations through the function's URL: the HTTP request that Lambda
// hands over as an event of payload format 2.0 ("version" "2.0", the
// request's method and path under "requestContext.http", "rawPath",
// "headers", "body", "isBase64Encoded"), and the response that Lambda
// turns into the HTTP answer ("statusCode", "headers", "body"). What the
// request means is the caller's business.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/reader.h"

namespace lambda {

struct FunctionUrlHttp {
  std::string Method;    // "method": "POST"
  std::string Path;      // "path"
  std::string SourceIP;  // "sourceIp"
};

struct FunctionUrlRequestContext {
  std::string RequestID;  // "requestId"
  FunctionUrlHttp HTTP;   // "http"
};

struct FunctionUrlRequest {
  std::string Version;         // "version": "2.0"
  std::string RawPath;         // "rawPath"
  std::string RawQueryString;  // "rawQueryString"
  std::map<std::string, std::string>
      Headers;                   // "headers": names in lower case, repeats joined by commas
  std::string Body;              // "body", decoded from Base64 when it came so
  bool IsBase64Encoded = false;  // "isBase64Encoded"
  FunctionUrlRequestContext RequestContext;  // "requestContext"
};

json::Status Decode(json::Cursor value, FunctionUrlHttp& out);
json::Status Decode(json::Cursor value, FunctionUrlRequestContext& out);
json::Status Decode(json::Cursor value, FunctionUrlRequest& out);

// Whether `payload` is a function URL's request: an object whose
// "version" is "2.0" and whose "requestContext" holds an "http" object.
// No other event the function is invoked with has both (Lambda's record
// of a failed invocation has a "requestContext" of version "1.0", without
// "http").
bool IsFunctionUrlRequest(json::Cursor payload);

// The request, its body decoded when "isBase64Encoded". Failure kinds
// those of the JSON reader (a member of the wrong kind), and "Base64Error"
// for a body that is not the Base64 it says it is.
platform::Result<FunctionUrlRequest> DecodeFunctionUrlRequest(json::Cursor payload);

// The value of the header `name` (any case), or none.
std::optional<std::string_view> FindHeader(const FunctionUrlRequest& request,
                                           std::string_view name);

// What the function answers the URL's caller.
struct HttpAnswer {
  int statusCode = 200;
  std::string contentType;  // empty: no Content-Type
  std::string body;
};

// The invocation's response that Lambda turns into `answer`:
// {"statusCode":…,"headers":{"Content-Type":…},"body":"…"}.
std::string FunctionUrlResponse(const HttpAnswer& answer);

}  // namespace lambda
