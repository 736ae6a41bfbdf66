// The callback's verification in process, where the clock is the test's:
// the edges of the 5 minutes a timestamp may be off, and a nonce taken
// again once its timestamp could no longer be. The callbacks are made as
// the open platform makes them (tests/support/feishu_callback.h).
#include "tests/support/feishu_callback.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/FeishuCallback.h"

namespace {

using namespace std::chrono_literals;

constexpr char kEncryptKey[] = "Ek7-canary-EncryptKey-9f3b2c1d";
constexpr char kToken[] = "Vt7-canary-VerificationToken-4e5a";
const CallbackKeys kKeys{.encryptKey = kEncryptKey, .verificationToken = kToken};
const std::string kAction = std::string(R"({"schema":"2.0","header":{"token":")") + kToken +
                            R"(","event_type":"card.action.trigger"},"event":{}})";
constexpr std::int64_t kSentAt = 1'767'225'600;  // 2026-01-01T00:00:00Z

lambda::FunctionUrlRequest SignedAt(std::int64_t timestamp, std::string_view nonce) {
  lambda::FunctionUrlRequest request;
  request.requestContext.http.method = "POST";
  request.body = testsupport::EncryptedCallbackBody(kAction, kEncryptKey);
  for (auto& [name, value] :
       testsupport::SignedHeaders(request.body, kEncryptKey, std::to_string(timestamp), nonce)) {
    request.headers[name] = value;
  }
  return request;
}

std::chrono::system_clock::time_point At(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(CallbackVerification, ATimestampMayBeFiveMinutesOffAndNoMore) {
  struct Case {
    std::int64_t offset;  // of the timestamp from now
    bool taken;
  };
  const Case cases[] = {{0, true}, {-300, true}, {300, true}, {-301, false}, {301, false}};
  for (const Case& c : cases) {
    SeenNonces seen;
    const auto verified =
        VerifyCallback(SignedAt(kSentAt + c.offset, "n-edge"), kKeys, At(kSentAt), seen);
    EXPECT_EQ(verified.has_value(), c.taken) << c.offset;
    if (!c.taken) {
      EXPECT_EQ(verified.error().status, 401);
    }
  }
}

TEST(CallbackVerification, ANonceIsRefusedUntilItsTimestampIsTooOld) {
  SeenNonces seen;
  ASSERT_TRUE(VerifyCallback(SignedAt(kSentAt, "n-1"), kKeys, At(kSentAt), seen));
  // The same nonce signed anew, a little later: still refused.
  const auto again = VerifyCallback(SignedAt(kSentAt + 200, "n-1"), kKeys, At(kSentAt + 200), seen);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().why, "its nonce was seen before");
  // Once the first timestamp is out of reach, the nonce is forgotten.
  EXPECT_TRUE(VerifyCallback(SignedAt(kSentAt + 301, "n-1"), kKeys, At(kSentAt + 301), seen));
  EXPECT_EQ(seen.expiresAt.size(), 1u);
}

TEST(CallbackVerification, ARefusedCallbackTakesNoNonce) {
  SeenNonces seen;
  auto tampered = SignedAt(kSentAt, "n-2");
  tampered.headers["x-lark-signature"] = std::string(64, '0');
  EXPECT_FALSE(VerifyCallback(tampered, kKeys, At(kSentAt), seen));
  EXPECT_TRUE(seen.expiresAt.empty());
  EXPECT_TRUE(VerifyCallback(SignedAt(kSentAt, "n-2"), kKeys, At(kSentAt), seen));
}

}  // namespace
