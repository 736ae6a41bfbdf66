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
  std::string method;    // "method": "POST"
  std::string path;      // "path"
  std::string sourceIp;  // "sourceIp"
};

struct FunctionUrlRequestContext {
  std::string requestId;  // "requestId"
  FunctionUrlHttp http;   // "http"
};

struct FunctionUrlRequest {
  std::string version;         // "version": "2.0"
  std::string rawPath;         // "rawPath"
  std::string rawQueryString;  // "rawQueryString"
  // "headers": names in lower case (as decoded), repeats joined by commas
  std::map<std::string, std::string> headers;
  std::string body;                          // "body", decoded from Base64 when it came so
  bool isBase64Encoded = false;              // "isBase64Encoded"
  FunctionUrlRequestContext requestContext;  // "requestContext"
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
