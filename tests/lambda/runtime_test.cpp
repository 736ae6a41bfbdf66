// The runtime client as the Lambda service sees it: runtime_probe runs as a
// process against the local Runtime API stand-in, and the tests check what
// reaches the API, the two output channels and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_runtime_api.h"
#include "tests/support/process.h"

namespace {

using testsupport::EndMode;
using testsupport::FakeRuntimeApi;
using testsupport::Operation;
using testsupport::Process;
using testsupport::ProcessResult;
using testsupport::QueuedInvocation;
using testsupport::RecordedRequest;
using testsupport::ScriptedFault;
using namespace std::chrono_literals;

constexpr auto kRunTimeout = 10s;

std::string SnsPayload(const std::string& message) {
  nlohmann::json sns = {
      {"SignatureVersion", "1"},
      {"Timestamp", "2024-01-02T03:04:05.678Z"},
      {"Signature", "EXAMPLE"},
      {"SigningCertUrl", "https://sns.us-east-1.amazonaws.com/cert.pem"},
      {"MessageId", "95df01b4-ee98-5cb9-9903-4c221d41eb5e"},
      {"Message", message},
      {"MessageAttributes", {{"Test", {{"Type", "String"}, {"Value", "TestString"}}}}},
      {"Type", "Notification"},
      {"UnsubscribeUrl", "https://sns.us-east-1.amazonaws.com/?Action=Unsubscribe"},
      {"TopicArn", "arn:aws:sns:us-east-1:123456789012:findings"},
      {"Subject", nullptr},
  };
  nlohmann::json record = {
      {"EventVersion", "1.0"},
      {"EventSubscriptionArn", "arn:aws:sns:us-east-1:123456789012:findings:1"},
      {"EventSource", "aws:sns"},
      {"Sns", sns}};
  return nlohmann::json{{"Records", {record}}}.dump();
}

QueuedInvocation Invocation(const std::string& message, const std::string& id = "request-1") {
  QueuedInvocation invocation;
  invocation.requestId = id;
  invocation.payload = SnsPayload(message);
  return invocation;
}

QueuedInvocation RawInvocation(std::string payload, const std::string& id = "request-1") {
  QueuedInvocation invocation;
  invocation.requestId = id;
  invocation.payload = std::move(payload);
  return invocation;
}

// The messages of the log lines, each checked for its date and time prefix.
std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kLine(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*))");
  std::vector<std::string> messages;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kLine)) {
      messages.push_back(match[7]);
    } else {
      ADD_FAILURE() << "log line without the date and time prefix: " << line;
    }
  }
  return messages;
}

std::vector<RecordedRequest> OfOperation(const std::vector<RecordedRequest>& requests,
                                         Operation operation) {
  std::vector<RecordedRequest> found;
  std::copy_if(requests.begin(), requests.end(), std::back_inserter(found),
               [&](const RecordedRequest& request) { return request.operation == operation; });
  return found;
}

// The line of the first source line holding `marker`, in a file of the tree.
int LineOf(const std::string& path, const std::string& marker) {
  std::ifstream file(std::string(SOURCE_ROOT) + "/" + path);
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (line.find(marker) != std::string::npos) return number;
  }
  return -1;
}

class RuntimeTest : public ::testing::Test {
 protected:
  std::string NextUrl() const {
    return "http://" + api.Address() + "/2018-06-01/runtime/invocation/next";
  }
  std::string PostUrl(const std::string& id, const std::string& action) const {
    return "http://" + api.Address() + "/2018-06-01/runtime/invocation/" + id + "/" + action;
  }
  // The last log line of a run that ended on the drained queue.
  std::string QueueEndMessage() const {
    return "failed to GET " + NextUrl() + ": got unexpected status code: 500";
  }
  std::vector<std::string> Env() const { return {"AWS_LAMBDA_RUNTIME_API=" + api.Address()}; }

  ProcessResult Run(const std::vector<std::string>& env) {
    return Process::Start(RUNTIME_PROBE, {}, env).Wait(kRunTimeout);
  }
  // Serves what is queued, then ends on the 500 of the drained queue.
  ProcessResult RunQueue() {
    api.EndAfterQueue(EndMode::Status500);
    return Run(Env());
  }

  FakeRuntimeApi api;
};

// ---- results ----

TEST_F(RuntimeTest, SuccessPostsNullAsJson) {
  api.Queue(Invocation("ok", "id-ok"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(LogMessages(result.err), std::vector<std::string>{QueueEndMessage()});
  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, Operation::Response);
  EXPECT_EQ(posts[0].target, "/2018-06-01/runtime/invocation/id-ok/response");
  EXPECT_EQ(posts[0].body, "null");
  ASSERT_NE(posts[0].Header("Content-Type"), nullptr);
  EXPECT_EQ(*posts[0].Header("Content-Type"), "application/json");
}

// A handler that answers with a body of its own (a batch's failures) has
// it posted unchanged.
TEST_F(RuntimeTest, SuccessPostsTheHandlersBody) {
  api.Queue(Invocation("body", "id-body"));
  api.Queue(Invocation("ok", "id-ok"));
  RunQueue();
  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].operation, Operation::Response);
  EXPECT_EQ(posts[0].body, R"({"answer":[1,"two"]})");
  EXPECT_EQ(posts[1].body, "null");
}

TEST_F(RuntimeTest, EveryRequestCarriesTheSameUserAgent) {
  api.Queue(Invocation("ok", "a"));
  api.Queue(Invocation("error", "b"));
  RunQueue();

  std::vector<RecordedRequest> requests = api.Requests();
  ASSERT_EQ(requests.size(), 5u);  // next, response, next, error, next
  for (const RecordedRequest& request : requests) {
    ASSERT_NE(request.Header("User-Agent"), nullptr) << request.target;
    EXPECT_EQ(*request.Header("User-Agent"), *requests[0].Header("User-Agent"));
  }
  EXPECT_FALSE(requests[0].Header("User-Agent")->empty());
}

TEST_F(RuntimeTest, ReturnedErrorIsLoggedAndPostedAndTheLoopGoesOn) {
  api.Queue(Invocation("error", "id-error"));
  api.Queue(Invocation("ok", "id-next"));
  ProcessResult result = RunQueue();

  const std::string record = R"({"errorMessage":"probe error requested","errorType":"ProbeError"})";
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(LogMessages(result.err), (std::vector<std::string>{record, QueueEndMessage()}));
  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/2018-06-01/runtime/invocation/id-error/error");
  EXPECT_EQ(posts[0].body, record);
  EXPECT_EQ(*posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].operation, Operation::Response);
  EXPECT_EQ(posts[1].requestId, "id-next");
}

TEST_F(RuntimeTest, RequestIdIsEscapedInThePath) {
  api.Queue(Invocation("ok", "a b/c"));
  RunQueue();

  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/2018-06-01/runtime/invocation/a%20b%2Fc/response");
  EXPECT_EQ(posts[0].requestId, "a b/c");
}

// ---- faults ----

// The writer escapes <, > and & so its texts are safe in HTML; the library
// used for comparing writes them plain.
std::string WithHtmlCharactersUnescaped(std::string text) {
  for (auto [escaped, plain] : {std::pair{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}}) {
    for (size_t at; (at = text.find(escaped)) != std::string::npos;) text.replace(at, 6, plain);
  }
  return text;
}

struct FaultReport {
  nlohmann::json record;
  std::vector<std::string> log;
  ProcessResult result;
  size_t requests = 0;
};

class FaultTest : public RuntimeTest {
 protected:
  // Runs one invocation that faults, with a second queued behind it.
  FaultReport RunFault(const std::string& message) {
    api.Queue(Invocation(message, "id-fault"));
    api.Queue(Invocation("ok", "id-never"));
    FaultReport report;
    report.result = RunQueue();
    report.log = LogMessages(report.result.err);
    std::vector<RecordedRequest> posts = api.Posts();
    report.requests = api.Requests().size();
    EXPECT_EQ(posts.size(), 1u);
    if (posts.empty()) return report;
    EXPECT_EQ(posts[0].target, "/2018-06-01/runtime/invocation/id-fault/error");
    report.record = nlohmann::json::parse(posts[0].body);
    // The record is logged exactly as sent, compact, members in order.
    EXPECT_EQ(report.log.size(), 2u);
    if (!report.log.empty()) {
      EXPECT_EQ(report.log[0], posts[0].body);
    }
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(posts[0].body);
    EXPECT_EQ(ordered.dump(), WithHtmlCharactersUnescaped(posts[0].body)) << "compact form";
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"errorMessage", "errorType", "stackTrace"}));
    return report;
  }
};

void ExpectEndsTheProcess(const FaultReport& report) {
  EXPECT_EQ(report.result.exitCode, 1);
  ASSERT_FALSE(report.log.empty());
  EXPECT_EQ(report.log.back(),
            "calling the handler function resulted in a panic, the process should exit");
  EXPECT_EQ(report.requests, 2u) << "no invocation is fetched after a fault";
}

TEST_F(FaultTest, IndexFaultReportsWhereTheCheckedAccessFailed) {
  FaultReport report = RunFault("index");
  ExpectEndsTheProcess(report);
  EXPECT_EQ(report.record["errorMessage"], "index out of range: index 0 in a list of length 0");
  EXPECT_EQ(report.record["errorType"], "IndexOutOfRange");
  const nlohmann::json& trace = report.record["stackTrace"];
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0]["label"], "TakeFromEmptyList");
  EXPECT_EQ(trace[0]["path"], "tests/lambda/runtime_probe.cpp");
  EXPECT_EQ(trace[0]["line"], LineOf("tests/lambda/runtime_probe.cpp", "probe: index fault"));
  EXPECT_EQ(trace[1]["label"], "Handle");
  EXPECT_EQ(trace.back()["label"], "main");
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(api.Posts()[0].body);
  for (const nlohmann::ordered_json& frame : ordered["stackTrace"]) {
    EXPECT_EQ(frame.begin().key(), "path");
    EXPECT_EQ(frame.size(), 3u);
    EXPECT_TRUE(frame["line"].is_number_integer());
    EXPECT_EQ(frame["path"].get<std::string>().front() == '/', false) << frame;
  }
}

TEST_F(FaultTest, EmptyRecordListIsAnIndexFaultInTheHandler) {
  api.Queue(RawInvocation(R"({"Records":[]})", "id-fault"));
  api.Queue(Invocation("ok", "id-never"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(result.exitCode, 1);
  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 1u);
  nlohmann::json record = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(record["errorType"], "IndexOutOfRange");
  EXPECT_EQ(record["stackTrace"][0]["label"], "Handle");
}

TEST_F(FaultTest, TraceIsCutAtThirtyTwoFrames) {
  FaultReport report = RunFault("deep");
  ExpectEndsTheProcess(report);
  const nlohmann::json& trace = report.record["stackTrace"];
  ASSERT_EQ(trace.size(), 32u);
  EXPECT_EQ(trace[0]["label"], "TakeFromEmptyList");
  for (size_t i = 1; i < trace.size(); ++i) EXPECT_EQ(trace[i]["label"], "Recurse") << i;
}

struct ForeignFault {
  std::string message, errorMessage, errorType;
};

void PrintTo(const ForeignFault& c, std::ostream* out) {
  *out << c.errorType;
}

class ForeignFaultTest : public FaultTest, public ::testing::WithParamInterface<ForeignFault> {};

// Exceptions that carry no trace of their own are traced where the runtime
// client caught them.
TEST_P(ForeignFaultTest, NamedByTypeAndTracedWhereCaught) {
  FaultReport report = RunFault(GetParam().message);
  ExpectEndsTheProcess(report);
  EXPECT_EQ(report.record["errorMessage"], GetParam().errorMessage);
  EXPECT_EQ(report.record["errorType"], GetParam().errorType);
  const nlohmann::json& trace = report.record["stackTrace"];
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0]["label"], "CallHandler");
  EXPECT_EQ(trace[0]["path"], "platform/lambda/runtime.cpp");
  EXPECT_GT(trace[0]["line"].get<int>(), 0);
  EXPECT_EQ(trace.back()["label"], "main");
  EXPECT_EQ(trace.back()["path"], "tests/lambda/runtime_probe.cpp");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignFaultTest,
    ::testing::Values(ForeignFault{"throw", "probe fault requested", "runtime_error"},
                      ForeignFault{"vector",
                                   "vector::_M_range_check: __n (which is 3) >= this->size() "
                                   "(which is 0)",
                                   "out_of_range"},
                      ForeignFault{"int", "a value of type int was thrown", "int"}),
    [](const auto& info) { return info.param.message; });

// ---- payloads ----

struct BadPayload {
  std::string name, payload, errorType;
};

void PrintTo(const BadPayload& c, std::ostream* out) {
  *out << c.name;
}

class BadPayloadTest : public RuntimeTest, public ::testing::WithParamInterface<BadPayload> {};

// The handler's decoding refuses the payload before it acts on a message
// (it would print nothing anyway for "ok", so the check is that the
// invocation fails and the next one is served).
TEST_P(BadPayloadTest, FailsTheInvocationBeforeTheMessageIsActedOn) {
  api.Queue(RawInvocation(GetParam().payload, "id-bad"));
  api.Queue(Invocation("trace", "id-next"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(result.exitCode, 1);
  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/2018-06-01/runtime/invocation/id-bad/error");
  nlohmann::json record = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(record["errorType"], GetParam().errorType) << record;
  EXPECT_FALSE(record["errorMessage"].get<std::string>().empty());
  EXPECT_FALSE(record.contains("stackTrace"));
  EXPECT_EQ(posts[1].operation, Operation::Response);
  std::vector<std::string> log = LogMessages(result.err);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], posts[0].body);
  EXPECT_EQ(result.out, "trace: Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1\n")
      << "only the second invocation's message is acted on";
}

std::string WithTimestamp(const std::string& timestamp) {
  nlohmann::json payload = nlohmann::json::parse(SnsPayload("ok"));
  payload["Records"][0]["Sns"]["Timestamp"] = nlohmann::json::parse(timestamp);
  return payload.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadPayloadTest,
    ::testing::Values(
        BadPayload{"Empty", "", "SyntaxError"}, BadPayload{"NotJson", "not json", "SyntaxError"},
        BadPayload{"Unterminated", R"({"Records":[)", "SyntaxError"},
        BadPayload{"TopLevelArray", "[1,2]", "TypeError"},
        BadPayload{"RecordsNotAList", R"({"Records":5})", "TypeError"},
        BadPayload{"SnsNotAnObject", R"({"Records":[{"Sns":"text"}]})", "TypeError"},
        BadPayload{"MessageNotText", R"({"Records":[{"Sns":{"Message":7}}]})", "TypeError"},
        BadPayload{"AttributesNotAnObject", R"({"Records":[{"Sns":{"MessageAttributes":[]}}]})",
                   "TypeError"},
        BadPayload{"TimestampWords", WithTimestamp(R"("plain words")"), "TimestampError"},
        BadPayload{"TimestampNoLeapDay", WithTimestamp(R"("2023-02-29T00:00:00Z")"),
                   "TimestampError"},
        BadPayload{"TimestampNumber", WithTimestamp("1700000000"), "TypeError"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuntimeTest, OnlyTheFirstJsonValueOfThePayloadIsRead) {
  api.Queue(RawInvocation(SnsPayload("trace") + " trailing {garbage"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(result.out, "trace: Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1\n");
  ASSERT_EQ(api.Posts().size(), 1u);
  EXPECT_EQ(api.Posts()[0].operation, Operation::Response);
}

// The handler is handed every byte, past the first JSON value too, and
// whatever bytes the payload holds.
TEST_F(RuntimeTest, PayloadReachesTheHandlerAsReceived) {
  const std::string payload = SnsPayload("payload") + " " + std::string(1 << 20, 'x') +
                              std::string(" \0 trailing {garbage\n", 22) + "\xff\xfe \u00e9";
  api.Queue(RawInvocation(payload));
  ProcessResult result = RunQueue();

  EXPECT_EQ(result.out.size(), payload.size() + 1);
  EXPECT_TRUE(result.out == payload + "\n") << "the payload arrived changed";
  ASSERT_EQ(api.Posts().size(), 1u);
  EXPECT_EQ(api.Posts()[0].operation, Operation::Response);
}

TEST_F(RuntimeTest, NullTimestampAndNullPayloadAreAccepted) {
  api.Queue(RawInvocation(WithTimestamp("null"), "id-null-time"));
  api.Queue(RawInvocation("null", "id-null"));  // no records: the handler's checked access faults
  RunQueue();

  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].operation, Operation::Response);
  EXPECT_EQ(nlohmann::json::parse(posts[1].body)["errorType"], "IndexOutOfRange");
}

// ---- invocation metadata ----

TEST_F(RuntimeTest, ContextCarriesTheInvocationHeaders) {
  QueuedInvocation invocation = Invocation("context", "id-context");
  invocation.deadlineMs = "1700000000123";
  invocation.functionArn = "arn:aws:lambda:eu-west-1:1:function:f";
  invocation.traceId = "Root=1-abc";
  invocation.clientContext =
      R"({"client":{"installation_id":"inst","app_title":"title","app_version_code":"7",)"
      R"("app_package_name":"pkg"},"env":{"platform":"linux"},"custom":{"k":"v"}})";
  invocation.cognitoIdentity = R"({"cognitoIdentityId":"cid","cognitoIdentityPoolId":"pool"})";
  api.Queue(invocation);
  ProcessResult result = RunQueue();

  EXPECT_EQ(
      result.out,
      "request: id-context deadline: 1700000000123 arn: arn:aws:lambda:eu-west-1:1:function:f "
      "trace: Root=1-abc\n"
      "client: inst title 7 pkg\n"
      "env: platform linux\n"
      "custom: k v\n"
      "identity: cid pool\n");
}

struct BadMetadata {
  std::string name;
  QueuedInvocation invocation;
  std::string record;
};

void PrintTo(const BadMetadata& c, std::ostream* out) {
  *out << c.name;
}

class BadMetadataTest : public RuntimeTest, public ::testing::WithParamInterface<BadMetadata> {};

TEST_P(BadMetadataTest, FailsTheInvocationAndTheLoopGoesOn) {
  api.Queue(GetParam().invocation);
  api.Queue(Invocation("ok", "id-next"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(result.out, "");
  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].operation, Operation::Error);
  EXPECT_EQ(posts[1].operation, Operation::Response);
  nlohmann::json record = nlohmann::json::parse(posts[0].body);
  EXPECT_TRUE(record["errorMessage"].get<std::string>().starts_with(GetParam().record)) << record;
  EXPECT_EQ(LogMessages(result.err).front(), posts[0].body);
}

QueuedInvocation ContextCase(std::optional<std::string> deadline,
                             std::optional<std::string> clientContext = std::nullopt,
                             std::optional<std::string> identity = std::nullopt) {
  QueuedInvocation invocation = Invocation("context", "id-bad");
  invocation.deadlineMs = std::move(deadline);
  invocation.clientContext = std::move(clientContext);
  invocation.cognitoIdentity = std::move(identity);
  return invocation;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadMetadataTest,
    ::testing::Values(BadMetadata{"MissingDeadline", ContextCase(std::nullopt),
                                  R"(failed to parse deadline: parsing "": invalid syntax)"},
                      BadMetadata{"WordDeadline", ContextCase("soon"),
                                  R"(failed to parse deadline: parsing "soon": invalid syntax)"},
                      BadMetadata{"FractionalDeadline", ContextCase("17.5"),
                                  R"(failed to parse deadline: parsing "17.5": invalid syntax)"},
                      BadMetadata{"ClientContextNotJson", ContextCase("1", "{nope"),
                                  "failed to unmarshal client context json: "},
                      BadMetadata{"ClientContextWrongKind",
                                  ContextCase("1", R"({"client":"text"})"),
                                  "failed to unmarshal client context json: "},
                      BadMetadata{"IdentityNotJson", ContextCase("1", std::nullopt, "[1"),
                                  "failed to unmarshal cognito identity json: "},
                      BadMetadata{"IdentityWrongKind",
                                  ContextCase("1", std::nullopt, R"({"cognitoIdentityId":5})"),
                                  "failed to unmarshal cognito identity json: "}),
    [](const auto& info) { return info.param.name; });

// The variable is rewritten in place: a value longer than the room kept
// for it (8,192 bytes), and shorter ones after it, each read whole.
TEST_F(RuntimeTest, TraceIdIsSetBeforeEachCall) {
  const std::string longer =
      "Root=1-5759e988-bd862e3fe1be46a994272793;Lineage=" + std::string(9000, 'a') + ";Sampled=1";
  api.Queue(Invocation("trace", "a"));
  QueuedInvocation untraced = Invocation("trace", "b");
  untraced.traceId = std::nullopt;
  api.Queue(untraced);
  QueuedInvocation tracedLong = Invocation("trace", "c");
  tracedLong.traceId = longer;
  api.Queue(tracedLong);
  QueuedInvocation tracedShort = Invocation("trace", "d");
  tracedShort.traceId = "Root=1-2;Sampled=0";
  api.Queue(tracedShort);
  api.EndAfterQueue();
  ProcessResult result = Run({"AWS_LAMBDA_RUNTIME_API=" + api.Address(), "_X_AMZN_TRACE_ID=stale"});

  EXPECT_EQ(result.out,
            "trace: Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1\n"
            "trace: \n"
            "trace: " +
                longer +
                "\n"
                "trace: Root=1-2;Sampled=0\n");
}

// ---- start-up ----

TEST_F(RuntimeTest, WithoutEitherVariableTheProcessEnds) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, {"_LAMBDA_SERVER_PORT=", "AWS_LAMBDA_RUNTIME_API="}}) {
    ProcessResult result = Run(env);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(LogMessages(result.err),
              std::vector<std::string>{"expected AWS Lambda environment variables "
                                       "[_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] are not "
                                       "defined"});
  }
}

TEST_F(RuntimeTest, ServerPortChoosesTheRetiredModeWhichEndsTheProcess) {
  api.Queue(Invocation("ok"));
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"_LAMBDA_SERVER_PORT=9001"},
        {"_LAMBDA_SERVER_PORT=9001", "AWS_LAMBDA_RUNTIME_API=" + api.Address()}}) {
    ProcessResult result = Run(env);
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> log = LogMessages(result.err);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("_LAMBDA_SERVER_PORT ")) << log[0];
    EXPECT_NE(log[0].find("AWS_LAMBDA_RUNTIME_API"), std::string::npos) << log[0];
  }
  EXPECT_EQ(api.Requests().size(), 0u);
}

TEST_F(RuntimeTest, EmptyServerPortCountsAsUnset) {
  api.Queue(Invocation("ok"));
  api.EndAfterQueue();
  ProcessResult result = Run({"_LAMBDA_SERVER_PORT=", "AWS_LAMBDA_RUNTIME_API=" + api.Address()});

  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(api.Posts().size(), 1u);
}

TEST_F(RuntimeTest, UnusableEndpointEndsTheProcess) {
  std::string base = "/2018-06-01/runtime/invocation/next";
  ProcessResult invalid = Run({"AWS_LAMBDA_RUNTIME_API=bad host:9001"});
  EXPECT_EQ(invalid.exitCode, 1);
  std::vector<std::string> log = LogMessages(invalid.err);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(
      log[0].starts_with("failed to construct GET request to http://bad host:9001" + base + ": "))
      << log[0];

  // A port nothing listens on: the stand-in's port once it is gone.
  std::string closed;
  {
    FakeRuntimeApi gone;
    closed = gone.Address();
  }
  ProcessResult refused = Run({"AWS_LAMBDA_RUNTIME_API=" + closed});
  EXPECT_EQ(refused.exitCode, 1);
  log = LogMessages(refused.err);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("failed to get the next invoke: ")) << log[0];
}

TEST_F(RuntimeTest, HostNameEndpointIsResolved) {
  api.Queue(Invocation("ok"));
  api.EndAfterQueue();
  ProcessResult result = Run({"AWS_LAMBDA_RUNTIME_API=localhost:" + std::to_string(api.Port())});

  EXPECT_EQ(api.Posts().size(), 1u) << result.err;
}

// ---- the connection ----

TEST_F(RuntimeTest, InvocationsShareOneKeptAliveConnection) {
  for (int i = 0; i < 5; ++i) api.Queue(Invocation(i % 2 == 0 ? "ok" : "error", std::to_string(i)));
  RunQueue();

  std::vector<RecordedRequest> posts = api.Posts();
  ASSERT_EQ(posts.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(posts[i].requestId, std::to_string(i));
    EXPECT_EQ(posts[i].operation, i % 2 == 0 ? Operation::Response : Operation::Error);
  }
  EXPECT_EQ(api.Connections(), 1);
  for (const RecordedRequest& request : api.Requests()) EXPECT_EQ(request.connection, 1);
}

TEST_F(RuntimeTest, ConnectionClosedByTheServiceBetweenInvocationsIsReopened) {
  api.Queue(Invocation("ok", "first"));
  Process process = Process::Start(RUNTIME_PROBE, {}, Env());
  // The response, then the next GET waiting on the first connection.
  ASSERT_TRUE(api.WaitForRequests(3, 5s));
  api.DropConnections();
  api.Queue(Invocation("ok", "second"));
  ASSERT_TRUE(api.WaitForPosts(2, 5s));
  api.EndAfterQueue();
  ProcessResult result = process.Wait(kRunTimeout);

  EXPECT_EQ(LogMessages(result.err), std::vector<std::string>{QueueEndMessage()});
  EXPECT_EQ(api.Posts()[1].requestId, "second");
  EXPECT_EQ(api.Connections(), 2);
}

TEST_F(RuntimeTest, IdleConnectionFoundClosedBeforeReuseIsReopened) {
  // The stand-in closes the connection after answering the response, before
  // the client's next GET: the client has to notice before it writes.
  api.Queue(Invocation("ok", "first"));
  ScriptedFault closeAfterReply;
  closeAfterReply.kind = ScriptedFault::Kind::CloseAfterReply;
  api.Script(Operation::Response, closeAfterReply);
  api.Queue(Invocation("ok", "second"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(LogMessages(result.err), std::vector<std::string>{QueueEndMessage()});
  EXPECT_EQ(api.Posts().size(), 2u);
  EXPECT_EQ(api.Connections(), 2);
}

struct BrokenExchange {
  std::string name;
  Operation operation;
  ScriptedFault fault;
  std::string message;  // the final log line; {NEXT} and {POST} stand for the addresses
};

void PrintTo(const BrokenExchange& c, std::ostream* out) {
  *out << c.name;
}

class BrokenExchangeTest : public RuntimeTest,
                           public ::testing::WithParamInterface<BrokenExchange> {};

TEST_P(BrokenExchangeTest, EndsTheProcessWithTheMessage) {
  api.Queue(Invocation(GetParam().operation == Operation::Error ? "error" : "ok", "id-1"));
  api.Queue(Invocation("ok", "id-never"));
  api.Script(GetParam().operation, GetParam().fault);
  ProcessResult result = RunQueue();

  std::string expected = GetParam().message;
  for (auto [marker, value] :
       {std::pair<std::string, std::string>{"{NEXT}", NextUrl()},
        {"{POST}",
         PostUrl("id-1", GetParam().operation == Operation::Error ? "error" : "response")}}) {
    if (size_t at = expected.find(marker); at != std::string::npos) {
      expected.replace(at, marker.size(), value);
    }
  }
  EXPECT_EQ(result.exitCode, 1);
  std::vector<std::string> log = LogMessages(result.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), expected);
  EXPECT_EQ(api.Posts().size(), GetParam().operation == Operation::Next ? 0u : 1u);
}

using Kind = ScriptedFault::Kind;

ScriptedFault Scripted(Kind kind, int status = 0) {
  ScriptedFault fault;
  fault.kind = kind;
  fault.status = status;
  return fault;
}

const std::string kSendResponse =
    "unexpected error occurred when sending the function functionResponse to the API: ";
const std::string kSendError =
    "unexpected error occurred when sending the function error to the API: ";

INSTANTIATE_TEST_SUITE_P(
    Kinds, BrokenExchangeTest,
    ::testing::Values(
        BrokenExchange{"NextAnswers500", Operation::Next, Scripted(Kind::Status, 500),
                       "failed to GET {NEXT}: got unexpected status code: 500"},
        BrokenExchange{"NextAnswers404", Operation::Next, Scripted(Kind::Status, 404),
                       "failed to GET {NEXT}: got unexpected status code: 404"},
        BrokenExchange{"NextClosedBeforeReply", Operation::Next, Scripted(Kind::CloseBeforeReply),
                       "failed to get the next invoke: unexpected EOF"},
        BrokenExchange{"NextClosedMidHead", Operation::Next, Scripted(Kind::CloseMidHead),
                       "failed to get the next invoke: unexpected EOF"},
        BrokenExchange{"NextPayloadTruncated", Operation::Next, Scripted(Kind::TruncatedBody),
                       "failed to read the invoke payload: unexpected EOF"},
        BrokenExchange{"ResponseAnswers500", Operation::Response, Scripted(Kind::Status, 500),
                       kSendResponse + "failed to POST to {POST}: got unexpected status code: 500"},
        BrokenExchange{"ResponseAnswers200", Operation::Response, Scripted(Kind::Status, 200),
                       kSendResponse + "failed to POST to {POST}: got unexpected status code: 200"},
        BrokenExchange{"ResponseClosed", Operation::Response, Scripted(Kind::CloseBeforeReply),
                       kSendResponse + "failed to POST to {POST}: unexpected EOF"},
        BrokenExchange{"ResponseBodyTruncated", Operation::Response, Scripted(Kind::TruncatedBody),
                       kSendResponse +
                           "something went wrong reading the POST response from {POST}: "
                           "unexpected EOF"},
        BrokenExchange{"ErrorAnswers413", Operation::Error, Scripted(Kind::Status, 413),
                       kSendError + "failed to POST to {POST}: got unexpected status code: 413"},
        BrokenExchange{"ErrorClosedMidHead", Operation::Error, Scripted(Kind::CloseMidHead),
                       kSendError + "failed to POST to {POST}: unexpected EOF"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuntimeTest, DrainedQueueClosingTheConnectionEndsTheProcess) {
  api.Queue(Invocation("ok"));
  api.EndAfterQueue(EndMode::Close);
  ProcessResult result = Run(Env());

  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(LogMessages(result.err),
            std::vector<std::string>{"failed to get the next invoke: unexpected EOF"});
  // The GET on the reused connection was tried once more on a fresh one.
  EXPECT_EQ(OfOperation(api.Requests(), Operation::Next).size(), 3u);
  EXPECT_EQ(api.Connections(), 2);
}

TEST_F(RuntimeTest, OddlyShapedRepliesAreRead) {
  api.UseChunkedReplies(true);
  api.Script(Operation::Next, Scripted(Kind::Trickle));
  api.Script(Operation::Response, Scripted(Kind::Trickle));
  ScriptedFault slow = Scripted(Kind::Delay);
  slow.delay = 200ms;
  api.Script(Operation::Next, slow);
  api.Queue(Invocation("ok", "a"));
  api.Queue(Invocation("error", "b"));
  api.Queue(Invocation("ok", "c"));
  ProcessResult result = RunQueue();

  EXPECT_EQ(LogMessages(result.err).back(), QueueEndMessage());
  EXPECT_EQ(api.Posts().size(), 3u);
  EXPECT_EQ(api.Connections(), 1);
}

}  // namespace
