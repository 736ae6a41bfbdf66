// The built function against a Runtime API that misbehaves: each kind of
// request answered wrongly, cut short, slowed down, or its connection
// dropped. A broken exchange ends the loop with its message and status 1;
// a slow or closed-but-reopenable one must not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/faults/fault_fixture.h"

namespace faulttest {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Operation;
using Kind = testsupport::ScriptedFault::Kind;

constexpr char kSuccessLine[] = "The message has been successfully sent to the Feishu robot";
const std::string kSendResponse =
    "unexpected error occurred when sending the function functionResponse to the API: ";
const std::string kSendError =
    "unexpected error occurred when sending the function error to the API: ";

// What the first invocation does, and so which POST reports it.
enum class Road { Delivered, Undecodable, Fault };

struct BrokenExchange {
  const char* name;
  Operation operation;
  testsupport::ScriptedFault fault;
  Road road;
  std::string lastLine;  // {NEXT} and {POST} stand for the addresses concerned
};

void PrintTo(const BrokenExchange& c, std::ostream* out) {
  *out << c.name;
}

class BrokenExchangeTest : public FaultTest, public testing::WithParamInterface<BrokenExchange> {
 protected:
  std::string Expected(const BrokenExchange& c) const {
    std::string line = c.lastLine;
    const std::string post = PostUrl("id-1", c.road == Road::Delivered ? "response" : "error");
    for (const auto& [marker, value] : {std::pair<std::string, std::string>{"{NEXT}", NextUrl()},
                                        std::pair<std::string, std::string>{"{POST}", post}}) {
      if (auto at = line.find(marker); at != std::string::npos)
        line.replace(at, marker.size(), value);
    }
    return line;
  }
};

std::string PayloadFor(Road road) {
  switch (road) {
    case Road::Delivered:
      return DeliveredPayload();
    case Road::Undecodable:
      return UndecodablePayload();
    case Road::Fault:
      return R"({"Records":[]})";
  }
  return {};
}

TEST_P(BrokenExchangeTest, EndsTheLoopWithItsMessage) {
  const BrokenExchange& c = GetParam();
  api_->Script(c.operation, c.fault);
  auto result =
      Run({Invocation("id-1", PayloadFor(c.road)), Invocation("id-never", DeliveredPayload())},
          Environment("1"));
  ExpectLoopEnded(result);
  auto log = systemtest::LogMessages(result.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), Expected(c));

  // The loop stopped at the broken exchange: the second invocation was never fetched.
  std::size_t nexts = 0;
  for (const auto& request : api_->Requests()) nexts += request.operation == Operation::Next;
  EXPECT_EQ(nexts, 1u);
  if (c.operation == Operation::Next) {
    EXPECT_EQ(result.out, "") << "the handler ran";
    EXPECT_TRUE(api_->Posts().empty());
    EXPECT_TRUE(webhook_->Requests().empty());
    return;
  }
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].operation, c.operation);
  EXPECT_EQ(posts[0].requestId, "id-1");
  EXPECT_EQ(webhook_->Requests().size(), c.road == Road::Delivered ? 1u : 0u);
  if (c.road == Road::Fault) {
    // The record could not be sent, so the panic line never comes.
    EXPECT_THAT(result.err, testing::Not(HasSubstr("resulted in a panic")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BrokenExchangeTest,
    testing::Values(
        BrokenExchange{"NextAnswers503", Operation::Next, Fault(Kind::Status, 503), Road::Delivered,
                       "failed to GET {NEXT}: got unexpected status code: 503"},
        BrokenExchange{"NextAnswers404", Operation::Next, Fault(Kind::Status, 404), Road::Delivered,
                       "failed to GET {NEXT}: got unexpected status code: 404"},
        BrokenExchange{"NextClosedBeforeReply", Operation::Next, Fault(Kind::CloseBeforeReply),
                       Road::Delivered, "failed to get the next invoke: unexpected EOF"},
        BrokenExchange{"NextClosedMidHead", Operation::Next, Fault(Kind::CloseMidHead),
                       Road::Delivered, "failed to get the next invoke: unexpected EOF"},
        BrokenExchange{"NextPayloadTruncated", Operation::Next, Fault(Kind::TruncatedBody),
                       Road::Delivered, "failed to read the invoke payload: unexpected EOF"},
        BrokenExchange{"ResponseAnswers200", Operation::Response, Fault(Kind::Status, 200),
                       Road::Delivered,
                       kSendResponse + "failed to POST to {POST}: got unexpected status code: 200"},
        BrokenExchange{"ResponseAnswers502", Operation::Response, Fault(Kind::Status, 502),
                       Road::Delivered,
                       kSendResponse + "failed to POST to {POST}: got unexpected status code: 502"},
        BrokenExchange{"ResponseClosedBeforeReply", Operation::Response,
                       Fault(Kind::CloseBeforeReply), Road::Delivered,
                       kSendResponse + "failed to POST to {POST}: unexpected EOF"},
        BrokenExchange{"ResponseClosedMidHead", Operation::Response, Fault(Kind::CloseMidHead),
                       Road::Delivered, kSendResponse + "failed to POST to {POST}: unexpected EOF"},
        BrokenExchange{"ResponseBodyTruncated", Operation::Response, Fault(Kind::TruncatedBody),
                       Road::Delivered,
                       kSendResponse +
                           "something went wrong reading the POST response from {POST}: "
                           "unexpected EOF"},
        BrokenExchange{"ErrorAnswers400", Operation::Error, Fault(Kind::Status, 400),
                       Road::Undecodable,
                       kSendError + "failed to POST to {POST}: got unexpected status code: 400"},
        BrokenExchange{"ErrorClosedBeforeReply", Operation::Error, Fault(Kind::CloseBeforeReply),
                       Road::Undecodable, kSendError + "failed to POST to {POST}: unexpected EOF"},
        BrokenExchange{"ErrorClosedMidHead", Operation::Error, Fault(Kind::CloseMidHead),
                       Road::Undecodable, kSendError + "failed to POST to {POST}: unexpected EOF"},
        BrokenExchange{"ErrorBodyTruncated", Operation::Error, Fault(Kind::TruncatedBody),
                       Road::Undecodable,
                       kSendError + "something went wrong reading the POST response from {POST}: "
                                    "unexpected EOF"},
        BrokenExchange{"FaultRecordRefused", Operation::Error, Fault(Kind::Status, 413),
                       Road::Fault,
                       kSendError + "failed to POST to {POST}: got unexpected status code: 413"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SurvivableFault {
  const char* name;
  std::vector<std::pair<Operation, testsupport::ScriptedFault>> script;
};

void PrintTo(const SurvivableFault& c, std::ostream* out) {
  *out << c.name;
}

class SurvivableFaultTest : public FaultTest,
                            public testing::WithParamInterface<SurvivableFault> {};

// Three invocations (delivered, failed, delivered) are served in full, and
// only the drained queue ends the loop.
TEST_P(SurvivableFaultTest, ServingGoesOn) {
  for (const auto& [operation, fault] : GetParam().script) api_->Script(operation, fault);
  auto result = Run({Invocation("a", DeliveredPayload()), Invocation("b", UndecodablePayload()),
                     Invocation("c", DeliveredPayload())},
                    Environment("1"));
  ExpectLoopEnded(result);
  auto log = systemtest::LogMessages(result.err);
  ASSERT_EQ(log.size(), 4u) << result.err;
  EXPECT_EQ(log[0], kSuccessLine);
  EXPECT_THAT(log[1], StartsWith("Failed to load message: "));
  EXPECT_THAT(log[2], StartsWith(R"({"errorMessage":")"));
  EXPECT_EQ(log[3], kSuccessLine);
  EXPECT_EQ(result.out,
            "serverity:  8\nResourceType:  S3Bucket\nserverity:  8\nResourceType:  S3Bucket\n");

  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  const std::pair<const char*, Operation> expected[] = {
      {"a", Operation::Response}, {"b", Operation::Error}, {"c", Operation::Response}};
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].requestId, expected[i].first);
    EXPECT_EQ(posts[i].operation, expected[i].second);
  }
  EXPECT_EQ(posts[1].body, log[2]);
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

const testsupport::ScriptedFault kHarmless = Fault(Kind::Delay, 0, 0ms);

INSTANTIATE_TEST_SUITE_P(
    Kinds, SurvivableFaultTest,
    testing::Values(
        SurvivableFault{"NextDelayed", {{Operation::Next, Fault(Kind::Delay, 0, 300ms)}}},
        SurvivableFault{
            "NextTrickled",
            {{Operation::Next, Fault(Kind::Trickle)}, {Operation::Next, Fault(Kind::Trickle)}}},
        SurvivableFault{"ResponseDelayed", {{Operation::Response, Fault(Kind::Delay, 0, 300ms)}}},
        SurvivableFault{"ResponseTrickled", {{Operation::Response, Fault(Kind::Trickle)}}},
        SurvivableFault{"ErrorDelayed", {{Operation::Error, Fault(Kind::Delay, 0, 300ms)}}},
        SurvivableFault{"ErrorTrickled", {{Operation::Error, Fault(Kind::Trickle)}}},
        // The service closes the kept-alive connection after a complete
        // reply: the next request goes out on a fresh one.
        SurvivableFault{"ClosedAfterInvocation", {{Operation::Next, Fault(Kind::CloseAfterReply)}}},
        SurvivableFault{"ClosedAfterResponse",
                        {{Operation::Response, Fault(Kind::CloseAfterReply)}}},
        SurvivableFault{"ClosedAfterError", {{Operation::Error, Fault(Kind::CloseAfterReply)}}},
        // A reused connection that closes before any byte of the reply to
        // GET next: the GET is safe to send once more, on a fresh connection.
        SurvivableFault{
            "NextOnReusedConnectionClosedBeforeReply",
            {{Operation::Next, kHarmless}, {Operation::Next, Fault(Kind::CloseBeforeReply)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The service drops the idle connection while the function waits for its
// next invocation; the function reconnects and goes on.
TEST_F(FaultTest, DroppedIdleConnectionIsReopened) {
  api_->Queue(Invocation("first", DeliveredPayload()));
  auto process = testsupport::Process::Start(BOOTSTRAP_PATH, {}, Environment("1"));
  // GET next, the response, and the second GET next now waiting.
  ASSERT_TRUE(api_->WaitForRequests(3, 10s));
  api_->DropConnections();
  api_->Queue(Invocation("second", DeliveredPayload()));
  // Then the GET sent again, the second response and the third GET: a
  // drop while a POST is under way would break that exchange instead.
  ASSERT_TRUE(api_->WaitForRequests(6, 10s));
  api_->DropConnections();
  api_->Queue(Invocation("third", DeliveredPayload()));
  EXPECT_TRUE(api_->WaitForPosts(3, 10s));
  api_->EndAfterQueue();
  auto result = process.Wait(20s);

  ExpectLoopEnded(result);
  EXPECT_EQ(systemtest::LogMessages(result.err),
            (std::vector<std::string>{
                kSuccessLine, kSuccessLine, kSuccessLine,
                "failed to GET " + NextUrl() + ": got unexpected status code: 500"}));
  auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].requestId, "second");
  EXPECT_EQ(posts[2].requestId, "third");
  EXPECT_EQ(api_->Connections(), 3);
  EXPECT_EQ(webhook_->Requests().size(), 3u);
}

}  // namespace
}  // namespace faulttest
