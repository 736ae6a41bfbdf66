#include "platform/lambda/runtime_api.h"

#include "platform/log/log.h"

namespace lambda {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

constexpr std::string_view kInvocationPath = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kErrorKind = "RuntimeAPIError";

// The path segment for a request ID: the ID is the service's text, and
// nothing but unreserved characters may stand in a path unescaped.
std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.append({'%', kHex[c >> 4], kHex[c & 15]});
    }
  }
  return escaped;
}

// The target of a request: the part of its address after the authority.
std::string_view TargetOf(const RuntimeApi& api, std::string_view url) {
  return url.substr(api.base.size() - kInvocationPath.size());
}

// The reply body is finished with whatever happened; a failure to let go of
// the connection does not change the operation's outcome.
void FinishReply(RuntimeApi& api, const http::ReplyHead& head, std::string_view url) {
  if (Status finished = http::Finish(api.connection, head); !finished) {
    logging::Log("runtime API client failed to close " + std::string(url) +
                 " response body: " + finished.error().message);
  }
}

Status Post(RuntimeApi& api, const std::string& url, std::string_view body) {
  if (!api.endpoint) {
    return Fail(std::string(kErrorKind),
                "failed to construct POST request to " + url + ": " + api.endpoint.error().message);
  }
  http::Request request{"POST", TargetOf(api, url), kUserAgent, "application/json", body};
  Result<http::ReplyHead> head = http::Exchange(api.connection, request);
  if (!head) {
    return Fail(std::string(kErrorKind), "failed to POST to " + url + ": " + head.error().message);
  }
  Status outcome;
  if (head->status != 202) {
    outcome = Fail(std::string(kErrorKind),
                   "failed to POST to " + url +
                       ": got unexpected status code: " + std::to_string(head->status));
  } else if (Result<std::string> reply = http::ReadBody(api.connection, *head); !reply) {
    outcome = Fail(std::string(kErrorKind), "something went wrong reading the POST response from " +
                                                url + ": " + reply.error().message);
  }
  FinishReply(api, *head, url);
  return outcome;
}

}  // namespace

RuntimeApi::RuntimeApi(std::string_view authority)
    : base("http://" + std::string(authority) + std::string(kInvocationPath)),
      endpoint(http::ParseEndpoint(authority)),
      connection(endpoint ? *endpoint : http::Endpoint{}) {}

Result<Invocation> NextInvocation(RuntimeApi& api) {
  std::string url = api.base + "next";
  if (!api.endpoint) {
    return Fail(std::string(kErrorKind),
                "failed to construct GET request to " + url + ": " + api.endpoint.error().message);
  }
  http::Request request{"GET", TargetOf(api, url), kUserAgent, "", ""};
  Result<http::ReplyHead> head = http::Exchange(api.connection, request);
  if (!head) {
    return Fail(std::string(kErrorKind), "failed to get the next invoke: " + head.error().message);
  }
  Result<Invocation> invocation;
  if (head->status != 200) {
    invocation = Fail(
        std::string(kErrorKind),
        "failed to GET " + url + ": got unexpected status code: " + std::to_string(head->status));
  } else if (Result<std::string> payload = http::ReadBody(api.connection, *head); !payload) {
    invocation = Fail(std::string(kErrorKind),
                      "failed to read the invoke payload: " + payload.error().message);
  } else {
    invocation = Invocation{*head, std::move(*payload)};
  }
  FinishReply(api, *head, url);
  return invocation;
}

Status SendResponse(RuntimeApi& api, std::string_view requestId, std::string_view body) {
  return Post(api, api.base + EscapeSegment(requestId) + "/response", body);
}

Status SendError(RuntimeApi& api, std::string_view requestId, std::string_view record) {
  return Post(api, api.base + EscapeSegment(requestId) + "/error", record);
}

}  // namespace lambda
