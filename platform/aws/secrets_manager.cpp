#include "platform/aws/secrets_manager.h"

#include <optional>
#include <string>

#include "platform/aws/request.h"
#include "platform/https/https_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace aws {
namespace {

constexpr std::string_view kFailureKind = "SecretsManagerError";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";

constexpr Service kSecretsManager{.endpointPrefix = "secretsmanager",
                                  .endpointVariable = "AWS_ENDPOINT_URL_SECRETS_MANAGER",
                                  .signingName = "secretsmanager"};

platform::Error Failure(std::string_view secretId, std::string_view what,
                        std::string_view kind = kFailureKind) {
  return platform::Error{std::string(kind), "Secrets Manager GetSecretValue of " +
                                                std::string(secretId) + ": " + std::string(what)};
}

// What an answer's JSON object says, by exact keys; a member that is null
// or not a string counts as absent, and of duplicates the last counts.
struct AnswerMembers {
  bool object = false;
  std::optional<std::string> secretString;
  bool secretBinary = false;
};

AnswerMembers ReadAnswer(std::string_view body) {
  AnswerMembers answer;
  auto document = json::ParseObject(body);
  if (!document) {
    return answer;
  }
  answer.object = true;
  const auto text = [](json::Cursor value) -> std::optional<std::string> {
    if (value.kind() != json::Kind::Text) return std::nullopt;
    return json::StringOf(value);
  };
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view key, json::Cursor value) -> json::Status {
                              if (key == "SecretString") answer.secretString = text(value);
                              if (key == "SecretBinary") {
                                answer.secretBinary = value.kind() != json::Kind::Null;
                              }
                              return {};
                            });
  return answer;
}

platform::Result<std::string> Fetch(std::string_view secretId,
                                    std::chrono::steady_clock::time_point deadline) {
  std::string body = "{\"SecretId\":";
  json::AppendQuoted(body, secretId);
  body += "}";
  auto answerBody = PostForBody({.service = kSecretsManager,
                                 .target = "secretsmanager.GetSecretValue",
                                 .contentType = kContentType,
                                 .body = body,
                                 .timeout = kRequestTimeout,
                                 .deadline = deadline},
                                kFailureKind);
  if (!answerBody) {
    return std::unexpected(Failure(secretId, answerBody.error().message, answerBody.error().kind));
  }
  AnswerMembers answer = ReadAnswer(*answerBody);
  if (!answer.object) return std::unexpected(Failure(secretId, "the answer is not a JSON object"));
  if (answer.secretString) return std::move(*answer.secretString);
  return std::unexpected(
      Failure(secretId, answer.secretBinary ? "the secret holds a SecretBinary, not a SecretString"
                                            : "the answer has no SecretString"));
}

struct CachedSecret {
  std::string secretId;
  std::string text;
  std::chrono::steady_clock::time_point fetchedAt;
};

// The process's one cache: a warm function fetches a secret once in
// kSecretLifetime, not at every invocation. Invocations run one at a time.
std::optional<CachedSecret>& Cached() {
  static std::optional<CachedSecret> cached;
  return cached;
}

}  // namespace

platform::Result<std::string> GetSecretString(
    std::string_view secretId, std::chrono::steady_clock::time_point deadline,
    const std::function<platform::Status(std::string_view)>& usable) {
  std::optional<CachedSecret>& cached = Cached();
  const auto now = std::chrono::steady_clock::now();
  if (cached && cached->secretId == secretId && now - cached->fetchedAt < kSecretLifetime) {
    return cached->text;
  }
  cached.reset();
  auto text = Fetch(secretId, deadline);
  if (!text) return std::unexpected(text.error());
  if (usable) {
    if (auto status = usable(*text); !status) return std::unexpected(status.error());
  }
  cached = CachedSecret{std::string(secretId), *text, std::chrono::steady_clock::now()};
  return text;
}

void ForgetSecretString(std::string_view secretId) {
  std::optional<CachedSecret>& cached = Cached();
  if (cached && cached->secretId == secretId) cached.reset();
}

}  // namespace aws
