// Lambda runtime client: connects the process to the AWS Lambda Runtime API,
// serves invocations one at a time and reports their results.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/lambda/events.h"

namespace lambda {

// The invocation's response on success.
struct Response {
  std::string body;  // JSON text
  // What the invocation does once its response is sent (and before the
  // next invocation is asked for): a function URL's answer that must not
  // wait for it. Empty: nothing.
  std::function<void()> afterwards{};
};

// What a handler answers: its response, or the invocation's error.
using Reply = platform::Result<Response>;

// The reply of a handler that has nothing to say beyond its success: the
// body "null", or the error.
Reply NullReply(platform::Status status);

// The handler, given the invocation's context and its payload as received
// (valid for the call; what it holds is the handler's to decode): its reply
// is the invocation's result. A C++ exception escaping it is a fault:
// reported with a stack trace, after which the process exits with status 1.
using Handler = Reply (*)(Context ctx, std::string_view payload);

// Chooses the mode from the environment and serves invocations; never returns.
[[noreturn]] void Start(Handler handler);

}  // namespace lambda
