// Lambda runtime client: connects the process to the AWS Lambda Runtime API,
// serves invocations one at a time and reports their results.
#pragma once

#include "platform/error/error.h"
#include "platform/lambda/events.h"

namespace lambda {

// The handler: its result is success or the invocation's error. A C++
// exception escaping it is a fault: reported with a stack trace, after which
// the process exits with status 1.
using Handler = platform::Status (*)(Context ctx, SNSEvent snsEvent);

// Chooses the mode from the environment and serves invocations; never returns.
[[noreturn]] void Start(Handler handler);

}  // namespace lambda
