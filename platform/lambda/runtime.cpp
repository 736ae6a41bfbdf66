#include "platform/lambda/runtime.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/environment/environment.h"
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
  bool fault = false;         // the handler raised a fault: the process ends after reporting it
  std::string body = "null";  // the response on success
  std::function<void()> afterwards{};  // the response's, once it is sent
};

// _X_AMZN_TRACE_ID, set before each call of the handler. glibc's setenv
// keeps every value it ever set (it cannot know that no one still holds an
// old one), so a warm process of distinct trace ids would grow by each; the
// variable is instead one buffer of the process's, handed to putenv once and
// rewritten in place. It has room for the longest trace header Lambda
// documents (8,192 bytes); a longer value moves to a buffer of its size, and
// the old one is freed once the environment points at the new.
class TraceIdVariable {
 public:
  void Set(std::string_view traceId) {
    const std::size_t size = kPrefix.size() + traceId.size() + 1;
    if (size > buffer_.size()) {
      std::vector<char> larger(size);
      Fill(larger, traceId);
      ::putenv(larger.data());
      buffer_.swap(larger);
      return;
    }
    Fill(buffer_, traceId);
    if (!put_) ::putenv(buffer_.data());
    put_ = true;
  }

 private:
  static constexpr std::string_view kPrefix = "_X_AMZN_TRACE_ID=";
  static constexpr std::size_t kLongestTraceHeader = 8192;

  static void Fill(std::vector<char>& buffer, std::string_view traceId) {
    std::memcpy(buffer.data(), kPrefix.data(), kPrefix.size());
    std::memcpy(buffer.data() + kPrefix.size(), traceId.data(), traceId.size());
    buffer[kPrefix.size() + traceId.size()] = '\0';
  }

  std::vector<char> buffer_ = std::vector<char>(kPrefix.size() + kLongestTraceHeader + 1);
  bool put_ = false;
};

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
Outcome CallHandler(Handler handler, Context context, std::string_view payload) {
  try {
    Reply reply = handler(std::move(context), payload);
    if (!reply) return Failed(reply.error());
    return Outcome{.error = std::nullopt,
                   .fault = false,
                   .body = std::move(reply->body),
                   .afterwards = std::move(reply->afterwards)};
  } catch (const IndexOutOfRange& fault) {
    return Outcome{FaultRecord(fault, fault.trace()), true};
  } catch (const std::exception& fault) {
    return Outcome{FaultRecord(fault, stacktrace::Capture()), true};
  } catch (...) {
    return Outcome{ForeignFaultRecord(stacktrace::Capture()), true};
  }
}

Outcome Run(Handler handler, const Invocation& invocation, TraceIdVariable& traceId) {
  Result<Context> context = ReadContext(invocation.head);
  if (!context) return Failed(context.error());
  traceId.Set(context->TraceID);
  return CallHandler(handler, std::move(*context), invocation.payload);
}

// Reports the invocation's outcome; fails when the loop has to end.
Status Report(RuntimeApi& api, std::string_view requestId, const Outcome& outcome) {
  if (!outcome.error) {
    Status sent = SendResponse(api, requestId, outcome.body);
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

// What the response left to do once it was sent; a fault there ends the
// process, as one of the handler's would.
Status RunAfterwards(const Outcome& outcome) {
  if (!outcome.afterwards) return {};
  try {
    outcome.afterwards();
  } catch (const std::exception& fault) {
    logging::Log(EncodeErrorRecord(FaultRecord(fault, stacktrace::Capture())));
    return Fail("Fault",
                "the work after the response resulted in a panic, the process should exit");
  }
  return {};
}

// Serves invocations until talking to the service fails or a fault ends the
// process; gives the error that ended it.
Error Serve(RuntimeApi& api, Handler handler, TraceIdVariable& traceId) {
  for (;;) {
    Result<Invocation> invocation = NextInvocation(api);
    if (!invocation) return invocation.error();
    Outcome outcome = Run(handler, *invocation, traceId);
    std::string requestId = HeaderText(invocation->head, "Lambda-Runtime-Aws-Request-Id");
    if (Status reported = Report(api, requestId, outcome); !reported) return reported.error();
    if (Status finished = RunAfterwards(outcome); !finished) return finished.error();
  }
}

[[noreturn]] void End(std::string_view message) {
  logging::Log(message);
  std::exit(1);
}

}  // namespace

Reply NullReply(Status status) {
  if (!status) return std::unexpected(status.error());
  return Response{.body = "null"};
}

void Start(Handler handler) {
  // Checked first, as the service's older remote-procedure interface would
  // be; that interface belongs to a retired runtime and is not offered here.
  if (!environment::Read("_LAMBDA_SERVER_PORT").empty()) {
    End("_LAMBDA_SERVER_PORT selects the retired remote-procedure mode, which this runtime does "
        "not offer; use AWS_LAMBDA_RUNTIME_API");
  }
  std::string authority = environment::Read("AWS_LAMBDA_RUNTIME_API");
  if (authority.empty()) {
    End("expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] "
        "are not defined");
  }
  RuntimeApi api(authority);
  // Lives until the process ends: the environment points into it.
  TraceIdVariable traceId;
  End(Serve(api, handler, traceId).message);
}

}  // namespace lambda
