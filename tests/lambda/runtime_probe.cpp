// A handler for exercising the runtime client: the payload, decoded as an SNS
// event, fails the invocation when it is none; else the message of its first
// record chooses what the handler does.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lambda/events.h"
#include "platform/lambda/fault.h"
#include "platform/lambda/runtime.h"
#include "platform/log/log.h"

namespace {

[[gnu::noinline]] std::string TakeFromEmptyList() {
  std::vector<std::string> empty;
  return lambda::At(empty, 0);  // probe: index fault
}

// Deeper than any trace is allowed to be.
[[gnu::noinline]] int Recurse(int depth) {
  int below = depth == 0 ? static_cast<int>(TakeFromEmptyList().size()) : Recurse(depth - 1);
  asm volatile("" : "+r"(below));  // the compiler may not fold the levels into a loop
  return below + 1;
}

[[gnu::noinline]] void ThrowRuntimeError() {
  throw std::runtime_error("probe fault requested");
}

void PrintContext(const lambda::Context& ctx) {
  const lambda::ClientContext& client = ctx.ClientContext;
  logging::Print({"request:", ctx.AwsRequestID, "deadline:", std::to_string(ctx.DeadlineMs),
                  "arn:", ctx.InvokedFunctionArn, "trace:", ctx.TraceID});
  logging::Print({"client:", client.Client.InstallationID, client.Client.AppTitle,
                  client.Client.AppVersionCode, client.Client.AppPackageName});
  for (const auto& [key, value] : client.Env) logging::Print({"env:", key, value});
  for (const auto& [key, value] : client.Custom) logging::Print({"custom:", key, value});
  logging::Print({"identity:", ctx.Identity.CognitoIdentityID, ctx.Identity.CognitoIdentityPoolID});
}

lambda::Reply Handle(lambda::Context ctx, std::string_view payload) {
  lambda::SNSEvent snsEvent;
  if (auto decoded = lambda::DecodePayload(payload, snsEvent); !decoded) {
    return std::unexpected(decoded.error());
  }
  const std::string& message = lambda::At(snsEvent.Records, 0).SNS.Message;
  if (message == "error") return platform::Fail("ProbeError", "probe error requested");
  if (message == "throw") ThrowRuntimeError();
  if (message == "index") TakeFromEmptyList();
  if (message == "deep") Recurse(64);
  if (message == "vector") (void)std::vector<int>().at(3);
  if (message == "int") throw 42;
  if (message == "context") PrintContext(ctx);
  if (message == "trace") {
    const char* trace = std::getenv("_X_AMZN_TRACE_ID");
    logging::Print({"trace:", trace == nullptr ? "(unset)" : trace});
  }
  if (message == "payload") logging::Print({payload});
  if (message == "body") return lambda::Response{.body = R"({"answer":[1,"two"]})"};
  return lambda::Response{.body = "null"};
}

}  // namespace

int main() {
  lambda::Start(Handle);
}
