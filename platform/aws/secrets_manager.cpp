#include "platform/aws/secrets_manager.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/https/https_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace aws {
namespace {

constexpr std::string_view kFailureKind = "SecretsManagerError";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";
// Enough of an error message to read; AWS's are a sentence or two.
constexpr std::size_t kMaxMessageBytes = 300;

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

platform::Error Failure(std::string_view secretId, std::string_view what) {
  return platform::Error{
      std::string(kFailureKind),
      "Secrets Manager GetSecretValue of " + std::string(secretId) + ": " + std::string(what)};
}

// The service's own address unless the environment names another, as the
// AWS SDKs read it; requests go to its root.
std::string Endpoint(std::string_view region) {
  std::string endpoint = Getenv("AWS_ENDPOINT_URL_SECRETS_MANAGER");
  if (endpoint.empty()) endpoint = Getenv("AWS_ENDPOINT_URL");
  if (endpoint.empty())
    endpoint = "https://secretsmanager." + std::string(region) + ".amazonaws.com";
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint + "/";
}

// What an answer's JSON object says, by exact keys; a member that is null
// or not a string counts as absent, and of duplicates the last counts.
struct AnswerMembers {
  bool object = false;
  std::optional<std::string> secretString;
  bool secretBinary = false;
  std::optional<std::string> type;
  std::optional<std::string> message;
};

AnswerMembers ReadAnswer(std::string_view body) {
  AnswerMembers answer;
  auto document = json::Parse(body);
  if (!document || document->tape.empty() || document->tape[0].kind != json::Kind::Object) {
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
                              if (key == "__type") answer.type = text(value);
                              // Most services say "message", a few "Message".
                              if (key == "message" || key == "Message") {
                                answer.message = text(value);
                              }
                              return {};
                            });
  return answer;
}

// Control characters become spaces, so that the text cannot break or forge
// a log line; cut to `limit` bytes before a character, never inside one.
std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  if (out.size() <= limit) return out;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
  out.resize(end);
  return out;
}

// "status 400: ResourceNotFoundException: Secrets Manager can't find ...".
// The type may come qualified ("com.amazonaws.secretsmanager#Name").
std::string ErrorAnswer(long status, std::string_view body) {
  std::string text = "status " + std::to_string(status);
  const AnswerMembers answer = ReadAnswer(body);
  if (answer.type) {
    std::string_view type = *answer.type;
    type = type.substr(type.rfind('#') + 1);
    text += ": " + Printable(type, kMaxMessageBytes);
  }
  if (answer.message) text += ": " + Printable(*answer.message, kMaxMessageBytes);
  return text;
}

platform::Result<std::string> Fetch(std::string_view secretId) {
  const std::string region = Getenv("AWS_REGION");
  const std::string accessKeyId = Getenv("AWS_ACCESS_KEY_ID");
  const std::string secretAccessKey = Getenv("AWS_SECRET_ACCESS_KEY");
  const std::string sessionToken = Getenv("AWS_SESSION_TOKEN");
  if (region.empty()) return std::unexpected(Failure(secretId, "AWS_REGION is not set"));
  if (accessKeyId.empty() || secretAccessKey.empty()) {
    return std::unexpected(
        Failure(secretId, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set"));
  }
  const std::string url = Endpoint(region);
  const std::string scope = "aws:amz:" + region + ":secretsmanager";
  std::string body = "{\"SecretId\":";
  json::AppendQuoted(body, secretId);
  body += "}";
  https::SignedRequest request{
      .request = {.url = url, .contentType = kContentType, .body = body, .secret = {}},
      .headers = {"X-Amz-Target: secretsmanager.GetSecretValue"},
      .signing =
          https::AwsSigning{
              .scope = scope, .accessKeyId = accessKeyId, .secretAccessKey = secretAccessKey},
      .secrets = {sessionToken},
      .timeout = kRequestTimeout};
  // libcurl does not send the session token itself; as a header of the
  // request it is signed with the others, as the service requires.
  if (!sessionToken.empty()) request.headers.push_back("X-Amz-Security-Token: " + sessionToken);
  auto resp = https::PostSigned(request);
  if (!resp) return std::unexpected(Failure(secretId, resp.error().message));
  if (resp->status != 200) {
    return std::unexpected(Failure(secretId, ErrorAnswer(resp->status, resp->body)));
  }
  AnswerMembers answer = ReadAnswer(resp->body);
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

}  // namespace

platform::Result<std::string> GetSecretString(
    std::string_view secretId, const std::function<platform::Status(std::string_view)>& usable) {
  // The process's one cache: a warm function fetches a secret once in
  // kSecretLifetime, not at every invocation. Invocations run one at a time.
  static std::optional<CachedSecret> cached;
  const auto now = std::chrono::steady_clock::now();
  if (cached && cached->secretId == secretId && now - cached->fetchedAt < kSecretLifetime) {
    return cached->text;
  }
  cached.reset();
  auto text = Fetch(secretId);
  if (!text) return std::unexpected(text.error());
  if (usable) {
    if (auto status = usable(*text); !status) return std::unexpected(status.error());
  }
  cached = CachedSecret{std::string(secretId), *text, std::chrono::steady_clock::now()};
  return text;
}

}  // namespace aws
