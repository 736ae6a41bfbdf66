// The callbacks of an app's cards through the built function, invoked as
// its URL invokes it (payload format 2.0): each callback encrypted and
// signed in the test as the open platform's callback security describes,
// answered with the function URL's response shape. The challenge is
// answered; a card action where the function offers none (no ACTORS), and
// everything else, is refused with 401 or 400, no detail, and one log line
// (the actions themselves: card_actions_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/feishu_callback.h"
#include "tests/system/secrets_fixture.h"

namespace systemtest {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::CallbackSignature;
using testsupport::EncryptedCallbackBody;
using testsupport::FunctionUrlEvent;
using testsupport::SignedHeaders;
using testsupport::UrlRequest;

constexpr char kEncryptKey[] = "Ek7-canary-EncryptKey-9f3b2c1d";
constexpr char kToken[] = "Vt7-canary-VerificationToken-4e5a";

std::string Now(long offsetSeconds = 0) {
  return std::to_string(static_cast<long>(std::time(nullptr)) + offsetSeconds);
}

std::string Challenge(std::string_view token = kToken) {
  return R"({"challenge":"ajls384kdjx98XX","token":")" + std::string(token) +
         R"(","type":"url_verification"})";
}

// A card action callback of schema 2.0, as card.action.trigger has it.
std::string CardAction(std::string_view token = kToken,
                       std::string_view eventType = "card.action.trigger") {
  return R"({"schema":"2.0","header":{"event_id":"f7984f25108f8137722bb63cee927e66",)"
         R"("token":")" +
         std::string(token) + R"(","create_time":"1735689600000","event_type":")" +
         std::string(eventType) +
         R"(","tenant_key":"736588c9260f175d","app_id":"cli_a1b2c3d4e5f60718"},)"
         R"("event":{"operator":{"tenant_key":"736588c9260f175d","open_id":"ou_3c4e5f60718a1b2"},)"
         R"("token":"c-295ee57216a5dc9de90fefd0aadb4b1d7d337e8a","action":{"value":)"
         R"({"op":"archive"},"tag":"button"},"host":"im_message","context":)"
         R"({"open_message_id":"om_x100b4a1c2d3e4f5","open_chat_id":"oc_5ad11d72b830411d72b836c20"}}})";
}

// The same in the callback's 1.0 form, its verification token at the top.
std::string CardActionOne(std::string_view token = kToken) {
  return R"({"open_id":"ou_3c4e5f60718a1b2","open_message_id":"om_x100b4a1c2d3e4f5",)"
         R"("open_chat_id":"oc_5ad11d72b830411d72b836c20","tenant_key":"736588c9260f175d",)"
         R"("token":")" +
         std::string(token) + R"(","action":{"value":{"op":"archive"},"tag":"button"}})";
}

// `plain` encrypted under `key`, signed with `signingKey` at `timestamp`.
UrlRequest Signed(std::string_view plain, std::string_view nonce, std::string timestamp = Now(),
                  std::string_view key = kEncryptKey, std::string_view signingKey = kEncryptKey) {
  UrlRequest request;
  request.body = EncryptedCallbackBody(plain, key);
  request.headers = SignedHeaders(request.body, signingKey, timestamp, nonce);
  return request;
}

UrlRequest Unsigned(std::string_view plain) {
  UrlRequest request;
  request.body = EncryptedCallbackBody(plain, kEncryptKey);
  return request;
}

// A signed request whose body is `body` as it stands.
UrlRequest SignedBody(std::string body, std::string_view nonce) {
  UrlRequest request;
  request.headers = SignedHeaders(body, kEncryptKey, Now(), nonce);
  request.body = std::move(body);
  return request;
}

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

class Callbacks : public SecretsTest {
 protected:
  std::vector<std::string> CallbackEnvironment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env =
        Environment("4", {std::string("FEISHU_ENCRYPT_KEY=") + kEncryptKey,
                          std::string("FEISHU_VERIFICATION_TOKEN=") + kToken});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static testsupport::QueuedInvocation Invocation(std::size_t index, const UrlRequest& request) {
    return testsupport::QueuedPayload("cb-" + std::to_string(index), FunctionUrlEvent(request));
  }

  // Serves `requests` in one process; their answers, in order, each read
  // from the invocation's response as the function URL's shape has it.
  std::vector<Answer> Serve(const std::vector<UrlRequest>& requests,
                            const std::vector<std::string>& env) {
    std::vector<testsupport::QueuedInvocation> invocations;
    for (std::size_t i = 0; i < requests.size(); ++i)
      invocations.push_back(Invocation(i, requests[i]));
    result_ = Run(invocations, env);
    std::vector<Answer> answers;
    for (const auto& post : api_->Posts()) {
      EXPECT_EQ(post.operation, testsupport::Operation::Response) << post.body;
      const auto response = nlohmann::json::parse(post.body);
      Answer answer{.status = response.at("statusCode").get<int>(),
                    .contentType = {},
                    .body = response.at("body").get<std::string>()};
      if (response.contains("headers")) {
        answer.contentType = response["headers"].value("Content-Type", "");
      }
      answers.push_back(std::move(answer));
    }
    return answers;
  }

  // Neither key shows in anything the process wrote.
  void ExpectNoKeysShown() const {
    for (const std::string* text : {&result_.out, &result_.err}) {
      EXPECT_THAT(*text, testing::Not(HasSubstr(kEncryptKey)));
      EXPECT_THAT(*text, testing::Not(HasSubstr(kToken)));
    }
  }

  testsupport::ProcessResult result_;
};

TEST_F(Callbacks, TheUrlVerificationChallengeIsAnswered) {
  const auto answers =
      Serve({Unsigned(Challenge()), Signed(Challenge(), "n-challenge")}, CallbackEnvironment());
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, R"({"challenge":"ajls384kdjx98XX"})");
  }
  EXPECT_THAT(LogMessages(result_.err),
              ElementsAreArray({"The callback URL's verification challenge was answered",
                                "The callback URL's verification challenge was answered"}));
  EXPECT_TRUE(webhook_->Requests().empty());
  ExpectNoKeysShown();
}

// Without ACTORS the cards offer no actions: a verified card action,
// whatever its body's encoding, is none of the function's.
TEST_F(Callbacks, AVerifiedCardActionOfNoOfferedActionIsRefused) {
  UrlRequest base64 = Signed(CardAction(), "n-base64");
  base64.base64 = true;
  const auto answers = Serve({Signed(CardAction(), "n-two"), base64}, CallbackEnvironment());
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "");
  }
  EXPECT_EQ(LogMessages(result_.err),
            std::vector<std::string>(2,
                                     "The callback was refused (400): its card action is none "
                                     "that this function offers"));
  EXPECT_TRUE(webhook_->Requests().empty());
  ExpectNoKeysShown();
}

TEST_F(Callbacks, EverythingElseIsRefusedWithoutDetail) {
  struct Case {
    std::string name;
    UrlRequest request;
    int status;
    std::string why;
  };
  UrlRequest tampered = Signed(CardAction(), "n-tampered");
  tampered.headers["x-lark-signature"][0] =
      tampered.headers["x-lark-signature"][0] == 'a' ? 'b' : 'a';
  UrlRequest otherBody = Signed(CardAction(), "n-other-body");
  otherBody.body = EncryptedCallbackBody(CardAction(), kEncryptKey);
  UrlRequest noNonce = Signed(CardAction(), "n-no-nonce");
  noNonce.headers.erase("x-lark-request-nonce");
  UrlRequest get = Signed(Challenge(), "n-get");
  get.method = "GET";
  UrlRequest huge = SignedBody(std::string(10 * 1024 * 1024, 'x'), "n-huge");
  const Case cases[] = {
      {"tampered_signature", tampered, 401, "its signature does not match"},
      {"signature_of_another_body", otherBody, 401, "its signature does not match"},
      {"signed_with_another_key", Signed(CardAction(), "n-key", Now(), kEncryptKey, "another-key"),
       401, "its signature does not match"},
      {"old_timestamp", Signed(CardAction(), "n-old", Now(-301)), 401,
       "its timestamp is more than 5 minutes from now"},
      {"future_timestamp", Signed(CardAction(), "n-future", Now(600)), 401,
       "its timestamp is more than 5 minutes from now"},
      {"timestamp_not_a_number", Signed(CardAction(), "n-nan", "17356896OO"), 401,
       "its timestamp is not a number of seconds"},
      {"no_nonce", noNonce, 401, "its signature headers are incomplete"},
      {"nonce_too_long", Signed(CardAction(), std::string(257, 'n')), 401,
       "its nonce is not 256 printable ASCII characters or fewer"},
      {"nonce_not_ascii", Signed(CardAction(), "n-\xe9\x01"), 401,
       "its nonce is not 256 printable ASCII characters or fewer"},
      {"wrong_token_2_0", Signed(CardAction("Vt7-another-token"), "n-token2"), 401,
       "its verification token does not match"},
      // Its "token" is the card's update token: the form is not taken.
      {"card_action_1_0", Signed(CardActionOne(), "n-token1"), 400,
       "its card action is not of schema 2.0"},
      {"challenge_with_wrong_token", Unsigned(Challenge("Vt7-another-token")), 401,
       "its verification token does not match"},
      {"unsigned_card_action", Unsigned(CardAction()), 401, "it is not signed"},
      {"body_not_json", SignedBody("encrypt=abc", "n-not-json"), 400,
       "its body is no JSON object with a text encrypt"},
      {"no_encrypt", SignedBody(R"({"challenge":"x","type":"url_verification"})", "n-plain"), 400,
       "its body is no JSON object with a text encrypt"},
      {"encrypt_not_base64", SignedBody(R"({"encrypt":"not base64!"})", "n-b64"), 400,
       "its encrypt is not the Base64 of an IV and AES blocks"},
      {"encrypted_under_another_key",
       Signed(CardAction(), "n-other-key", Now(), "another-key", kEncryptKey), 400,
       // Its padding fails, as a rule; by chance the bytes may end as
       // padding does, and then they are no JSON.
       ""},
      {"decrypted_not_json", Signed("not json at all", "n-plain-text"), 400,
       "its decrypted body is no JSON object"},
      {"not_a_card_action", Signed(CardAction(kToken, "im.message.receive_v1"), "n-event"), 400,
       "it is no card action"},
      {"get", get, 400, "it is not a POST"},
      {"ten_megabytes", huge, 400, "its body is longer than 65536 bytes"},
  };
  std::vector<UrlRequest> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  const auto answers = Serve(requests, CallbackEnvironment());
  ASSERT_EQ(answers.size(), std::size(cases));
  const auto lines = LogMessages(result_.err);
  ASSERT_EQ(lines.size(), std::size(cases)) << result_.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].status, cases[i].status);
    EXPECT_EQ(answers[i].body, "");
    EXPECT_EQ(answers[i].contentType, "");
    const std::string refused =
        "The callback was refused (" + std::to_string(cases[i].status) + "): ";
    if (cases[i].why.empty()) {
      EXPECT_THAT(lines[i], testing::StartsWith(refused));
    } else {
      EXPECT_EQ(lines[i], refused + cases[i].why);
    }
  }
  EXPECT_TRUE(webhook_->Requests().empty());
  ExpectNoKeysShown();
}

// Without a findings table, by the process alone: no DynamoDB is asked.
TEST_F(Callbacks, ANonceIsTakenOnce) {
  const UrlRequest once = Signed(Challenge(), "n-replayed");
  const auto answers = Serve({once, once, Signed(Challenge(), "n-fresh")},
                             CallbackEnvironment({"AWS_ENDPOINT_URL_DYNAMODB=http://127.0.0.1:1"}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 401);
  EXPECT_EQ(answers[2].status, 200);
  EXPECT_EQ(LogMessages(result_.err)[1],
            "The callback was refused (401): its nonce was seen before");
}

TEST_F(Callbacks, WithoutBothKeysNothingIsTaken) {
  std::vector<std::string> env = CallbackEnvironment();
  std::erase(env, std::string("FEISHU_VERIFICATION_TOKEN=") + kToken);
  const auto answers = Serve({Unsigned(Challenge())}, env);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 401);
  EXPECT_THAT(LogMessages(result_.err),
              ElementsAreArray({"The callback was refused (401): FEISHU_ENCRYPT_KEY and "
                                "FEISHU_VERIFICATION_TOKEN are not both set"}));
}

// The keys beside the webhook's key in the stack's secret, as ENCRYPT_KEY
// and VERIFICATION_TOKEN.
TEST_F(Callbacks, TheKeysMayComeFromTheStacksSecret) {
  std::string secret = SecretText(kKey);
  secret.pop_back();
  secret += std::string(R"(,"ENCRYPT_KEY":")") + kEncryptKey + R"(","VERIFICATION_TOKEN":")" +
            kToken + R"("})";
  secrets_->SetScript({SecretValueAnswer(secret)});
  const auto answers =
      Serve({Signed(Challenge(), "n-secret"), Unsigned(Challenge())}, SecretsEnvironment("4"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 200);
  // Kept by the process: one fetch for both.
  EXPECT_EQ(secrets_->Requests().size(), 1u);
  ExpectSigned(*secrets_);
  ExpectNoKeysShown();
}

// A callback among the topic's findings: each payload told apart, the
// finding's card sent as ever.
TEST_F(Callbacks, AFindingAfterACallbackIsDeliveredAsEver) {
  std::vector<testsupport::QueuedInvocation> invocations = {
      Invocation(0, Unsigned(Challenge())),
      testsupport::QueuedPayload(
          "finding",
          SnsPayload(Finding(R"("type":"Recon:EC2/PortProbeUnprotectedPort","severity":8)")))};
  result_ = Run(invocations, CallbackEnvironment());
  const auto posts = api_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_THAT(posts[0].body, HasSubstr(R"("statusCode":200)"));
  EXPECT_EQ(posts[1].body, "null");
  EXPECT_EQ(webhook_->Requests().size(), 1u);
}

}  // namespace
}  // namespace systemtest
