// Which answers are tried again: those the AWS SDKs' standard retry mode
// retries, and no other.
#include <gtest/gtest.h>

#include <string>

#include "platform/aws/request.h"

namespace {

platform::Result<https::Response> Answer(long status, std::string body = "{}") {
  return https::Response{.status = status, .body = std::move(body), .retryAfter = {}};
}

platform::Result<https::Response> NoAnswer(std::string_view kind) {
  return platform::Fail(std::string(kind), "Post \"https://sqs.us-east-1.amazonaws.com/\": …");
}

TEST(Retry, TakesWhatTheSdksStandardModeTakes) {
  struct Case {
    const char* name;
    platform::Result<https::Response> answer;
    bool retried;
  };
  const Case cases[] = {
      {"success", Answer(200), false},
      {"no_answer", NoAnswer("PostError"), true},
      {"answer_past_its_bound", NoAnswer(https::kAnswerTooLarge), false},
      {"500", Answer(500), true},
      {"502", Answer(502, "<html>Bad Gateway</html>"), true},
      {"503", Answer(503), true},
      {"504", Answer(504), true},
      {"501", Answer(501), false},
      {"throttling", Answer(400, R"({"__type":"ThrottlingException","message":"Rate"})"), true},
      {"qualified_throttling",
       Answer(400, R"({"__type":"com.amazon.coral.availability#ThrottlingException"})"), true},
      {"sqs_throttled", Answer(400, R"({"__type":"com.amazonaws.sqs#RequestThrottled"})"), true},
      {"request_timeout", Answer(408, R"({"__type":"RequestTimeoutException"})"), true},
      {"access_denied", Answer(400, R"({"__type":"AccessDeniedException"})"), false},
      {"not_found", Answer(400, R"({"__type":"ResourceNotFoundException"})"), false},
      {"type_not_text", Answer(400, R"({"__type":["ThrottlingException"]})"), false},
      {"429_without_type", Answer(429, "Too Many Requests"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aws::IsRetryable(c.answer), c.retried) << c.name;
  }
}

}  // namespace
