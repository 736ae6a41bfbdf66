#include "platform/lambda/runtime.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

#include "platform/json/writer.h"
#include "platform/lambda/fault.h"
#include "platform/lambda/runtime_api.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/stacktrace/stacktrace.h"

namespace lambda {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// How a failed invocation is reported: logged and sent as one JSON object.
struct ErrorRecord {
  std::string message;
  std::string type;
  stacktrace::Trace stackTrace;  // faults only
};

// What one invocation came to: no record on success.
struct Outcome {
  std::optional<ErrorRecord> error;
  bool fault = false;  // the handler raised a fault: the process ends after reporting it
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string HeaderText(const http::ReplyHead& head, std::string_view name) {
  const std::string* value = http::FindHeader(head, name);
  return value == nullptr ? std::string() : *value;
}

std::string EncodeErrorRecord(const ErrorRecord& record) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("errorMessage");
  writer.String(record.message);
  writer.Key("errorType");
  writer.String(record.type);
  if (!record.stackTrace.empty()) {
    writer.Key("stackTrace");
    writer.BeginArray();
    for (const stacktrace::Frame& frame : record.stackTrace) {
      writer.BeginObject();
      writer.Key("path");
      writer.String(frame.path);
      writer.Key("line");
      writer.Integer(frame.line);
      writer.Key("label");
      writer.String(frame.label);
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  return writer.Take();
}

Outcome Failed(const Error& error) {
  return Outcome{ErrorRecord{error.message, error.kind, {}}, false};
}

std::unexpected<Error> Prefixed(std::string_view prefix, const Error& error) {
  return Fail(error.kind, std::string(prefix) + error.message);
}

// A JSON header of the invocation, when the service sent one.
template <class Record>
Status DecodeHeader(const http::ReplyHead& head, std::string_view name, std::string_view what,
                    Record& out) {
  std::string text = HeaderText(head, name);
  if (text.empty()) return {};
  if (Status decoded = json::DecodeText(text, out); !decoded) {
    return Prefixed("failed to unmarshal " + std::string(what) + " json: ", decoded.error());
  }
  return {};
}

Result<Context> ReadContext(const http::ReplyHead& head) {
  Context context;
  context.AwsRequestID = HeaderText(head, "Lambda-Runtime-Aws-Request-Id");
  Result<int64_t> deadline = numtext::ParseInt(HeaderText(head, "Lambda-Runtime-Deadline-Ms"));
  if (!deadline) return Prefixed("failed to parse deadline: ", deadline.error());
  context.DeadlineMs = *deadline;
  context.InvokedFunctionArn = HeaderText(head, "Lambda-Runtime-Invoked-Function-Arn");
  context.TraceID = HeaderText(head, "Lambda-Runtime-Trace-Id");
  Status decoded =
      DecodeHeader(head, "Lambda-Runtime-Client-Context", "client context", context.ClientContext);
  if (decoded) {
    decoded =
        DecodeHeader(head, "Lambda-Runtime-Cognito-Identity", "cognito identity", context.Identity);
  }
  if (!decoded) return std::unexpected(decoded.error());
  return context;
}

ErrorRecord FaultRecord(const std::exception& fault, stacktrace::Trace trace) {
  return ErrorRecord{fault.what(), stacktrace::TypeLabel(typeid(fault)), std::move(trace)};
}

// Something thrown that is not an exception object at all (`throw 42;`).
ErrorRecord ForeignFaultRecord(stacktrace::Trace trace) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type == nullptr ? "unknown" : stacktrace::TypeLabel(*type);
  return ErrorRecord{"a value of type " + name + " was thrown", name, std::move(trace)};
}

// Faults of our own carry the trace of where they were raised; any other
// exception has left that place behind by the time it is caught, so its
// trace is the one here.
Outcome CallHandler(Handler handler, Context context, SNSEvent event) {
  try {
    Status result = handler(std::move(context), std::move(event));
    return result ? Outcome{} : Failed(result.error());
  } catch (const IndexOutOfRange& fault) {
    return Outcome{FaultRecord(fault, fault.trace()), true};
  } catch (const std::exception& fault) {
    return Outcome{FaultRecord(fault, stacktrace::Capture()), true};
  } catch (...) {
    return Outcome{ForeignFaultRecord(stacktrace::Capture()), true};
  }
}

Outcome Run(Handler handler, const Invocation& invocation) {
  Result<Context> context = ReadContext(invocation.head);
  if (!context) return Failed(context.error());
  ::setenv("_X_AMZN_TRACE_ID", context->TraceID.c_str(), 1);
  SNSEvent event;
  if (Status decoded = DecodePayload(invocation.payload, event); !decoded) {
    return Failed(decoded.error());
  }
  context->Payload = invocation.payload;
  return CallHandler(handler, std::move(*context), std::move(event));
}

// Reports the invocation's outcome; fails when the loop has to end.
Status Report(RuntimeApi& api, std::string_view requestId, const Outcome& outcome) {
  if (!outcome.error) {
    Status sent = SendResponse(api, requestId, "null");
    if (!sent) {
      return Prefixed(
          "unexpected error occurred when sending the function functionResponse to the API: ",
          sent.error());
    }
    return {};
  }
  std::string record = EncodeErrorRecord(*outcome.error);
  logging::Log(record);
  if (Status sent = SendError(api, requestId, record); !sent) {
    return Prefixed("unexpected error occurred when sending the function error to the API: ",
                    sent.error());
  }
  if (outcome.fault) {
    return Fail("Fault",
                "calling the handler function resulted in a panic, the process should exit");
  }
  return {};
}

// Serves invocations until talking to the service fails or a fault ends the
// process; gives the error that ended it.
Error Serve(RuntimeApi& api, Handler handler) {
  for (;;) {
    Result<Invocation> invocation = NextInvocation(api);
    if (!invocation) return invocation.error();
    Outcome outcome = Run(handler, *invocation);
    std::string requestId = HeaderText(invocation->head, "Lambda-Runtime-Aws-Request-Id");
    if (Status reported = Report(api, requestId, outcome); !reported) return reported.error();
  }
}

[[noreturn]] void End(std::string_view message) {
  logging::Log(message);
  std::exit(1);
}

}  // namespace

void Start(Handler handler) {
  // Checked first, as the service's older remote-procedure interface would
  // be; that interface belongs to a retired runtime and is not offered here.
  if (!Environment("_LAMBDA_SERVER_PORT").empty()) {
    End("_LAMBDA_SERVER_PORT selects the retired remote-procedure mode, which this runtime does "
        "not offer; use AWS_LAMBDA_RUNTIME_API");
  }
  std::string authority = Environment("AWS_LAMBDA_RUNTIME_API");
  if (authority.empty()) {
    End("expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] "
        "are not defined");
  }
  RuntimeApi api(authority);
  End(Serve(api, handler).message);
}

}  // namespace lambda
