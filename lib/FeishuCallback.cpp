#include "lib/FeishuCallback.h"

#include <array>
#include <optional>

#include "lib/FindingStore.h"
#include "lib/WebhookSecrets.h"
#include "platform/base64/base64.h"
#include "platform/budget/budget.h"
#include "platform/https/https_client.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/pacing/pacing.h"

namespace {

// The AES block, and the IV that leads the ciphertext.
constexpr std::size_t kBlockBytes = 16;

// More nonces than the platform sends in the time they are kept: past
// this, the oldest are forgotten first.
constexpr std::size_t kMaxSeenNonces = 100'000;

// A timestamp longer than this is no header the platform sends.
constexpr std::size_t kMaxHeaderBytes = 256;

std::unexpected<CallbackRefusal> Refused(int status, std::string why) {
  return std::unexpected(CallbackRefusal{.status = status, .why = std::move(why)});
}

std::string HexOf(std::string_view bytes) {
  static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

// Seconds since the epoch, in decimal digits.
std::optional<std::int64_t> ParseSeconds(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

// The headers that sign a callback; all three, or none.
struct Signature {
  std::string_view timestamp, nonce, signature;
};

std::expected<std::optional<Signature>, CallbackRefusal> ReadSignature(
    const lambda::FunctionUrlRequest& request) {
  const auto timestamp = lambda::FindHeader(request, "X-Lark-Request-Timestamp");
  const auto nonce = lambda::FindHeader(request, "X-Lark-Request-Nonce");
  const auto signature = lambda::FindHeader(request, "X-Lark-Signature");
  if (!timestamp && !nonce && !signature) return std::nullopt;
  if (!timestamp || !nonce || !signature || nonce->empty() || timestamp->size() > kMaxHeaderBytes) {
    return Refused(401, "its signature headers are incomplete");
  }
  if (!IsNonceText(*nonce)) {
    return Refused(401, "its nonce is not " + std::to_string(kMaxNonceBytes) +
                            " printable ASCII characters or fewer");
  }
  return Signature{*timestamp, *nonce, *signature};
}

// The signature's checks, the nonce's last: only a request that the
// platform signed may take a nonce.
std::expected<void, CallbackRefusal> CheckSignature(const Signature& headers, std::string_view body,
                                                    std::string_view encryptKey,
                                                    std::int64_t nowSeconds,
                                                    const SeenNonces& seen) {
  const auto timestamp = ParseSeconds(headers.timestamp);
  if (!timestamp) return Refused(401, "its timestamp is not a number of seconds");
  const std::int64_t skew = *timestamp - nowSeconds;
  if (skew > kCallbackClockSkew.count() || -skew > kCallbackClockSkew.count()) {
    return Refused(401, "its timestamp is more than 5 minutes from now");
  }
  std::string signedText;
  signedText.reserve(headers.timestamp.size() + headers.nonce.size() + encryptKey.size() +
                     body.size());
  signedText.append(headers.timestamp).append(headers.nonce).append(encryptKey).append(body);
  auto digest = https::Sha256(signedText);
  if (!digest) return Refused(500, "no digest could be made: " + digest.error().message);
  if (!https::EqualInConstantTime(HexOf(*digest), headers.signature)) {
    return Refused(401, "its signature does not match");
  }
  // A nonce is kept while a request that carries it could still be taken.
  const auto taken = seen.expiresAt.find(headers.nonce);
  if (taken != seen.expiresAt.end() && taken->second >= nowSeconds) {
    return Refused(401, "its nonce was seen before");
  }
  return {};
}

void Remember(SeenNonces& seen, std::string_view nonce, std::int64_t timestamp,
              std::int64_t nowSeconds) {
  std::erase_if(seen.expiresAt, [&](const auto& entry) { return entry.second < nowSeconds; });
  while (seen.expiresAt.size() >= kMaxSeenNonces) {
    auto oldest = seen.expiresAt.begin();
    for (auto it = seen.expiresAt.begin(); it != seen.expiresAt.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    seen.expiresAt.erase(oldest);
  }
  seen.expiresAt.insert_or_assign(std::string(nonce), timestamp + kCallbackClockSkew.count());
}

// The text of the body's "encrypt", the body's only use.
std::optional<std::string> EncryptedText(std::string_view body) {
  auto document = json::ParseObject(body);
  if (!document) return std::nullopt;
  std::optional<std::string> encrypt;
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view key, json::Cursor value) -> json::Status {
                              if (key == "encrypt" && value.kind() == json::Kind::Text) {
                                encrypt = json::StringOf(value);
                              }
                              return {};
                            });
  return encrypt;
}

// The callback's JSON: AES-256-CBC under the SHA-256 of the Encrypt Key,
// the IV the first 16 bytes of the Base64's bytes.
std::expected<std::string, CallbackRefusal> Decrypt(std::string_view encrypt,
                                                    std::string_view encryptKey) {
  const auto bytes = base64::Decode(encrypt);
  if (!bytes || bytes->size() < 2 * kBlockBytes || bytes->size() % kBlockBytes != 0) {
    return Refused(400, "its encrypt is not the Base64 of an IV and AES blocks");
  }
  auto key = https::Sha256(encryptKey);
  if (!key) return Refused(500, "no key could be made: " + key.error().message);
  const std::string_view whole = *bytes;
  auto plain =
      https::DecryptAes256Cbc(*key, whole.substr(0, kBlockBytes), whole.substr(kBlockBytes));
  if (!plain) return Refused(400, "its encrypt does not decrypt with the Encrypt Key");
  return std::move(*plain);
}

// What the decrypted callback says of itself.
struct CallbackMembers {
  std::string schema;       // "2.0", or none for 1.0
  std::string token;        // 1.0's "token"
  std::string type;         // 1.0's "type": "url_verification"
  std::string challenge;    // the challenge's
  std::string headerToken;  // 2.0's "header.token"
  std::string eventType;    // 2.0's "header.event_type"
  bool hasAction = false;   // 1.0's card callback: an "action" object
};

void TakeText(json::Cursor value, std::string& into) {
  if (value.kind() == json::Kind::Text) into = json::StringOf(value);
}

std::optional<CallbackMembers> ReadMembers(std::string_view plain) {
  auto document = json::ParseObject(plain);
  if (!document) return std::nullopt;
  CallbackMembers members;
  (void)json::ForEachMember(
      json::Cursor{&*document, 0}, [&](std::string_view key, json::Cursor value) -> json::Status {
        if (key == "schema") TakeText(value, members.schema);
        if (key == "token") TakeText(value, members.token);
        if (key == "type") TakeText(value, members.type);
        if (key == "challenge") TakeText(value, members.challenge);
        if (key == "action") members.hasAction = value.kind() == json::Kind::Object;
        if (key == "header" && value.kind() == json::Kind::Object) {
          return json::ForEachMember(value, [&](std::string_view name, json::Cursor member) {
            if (name == "token") TakeText(member, members.headerToken);
            if (name == "event_type") TakeText(member, members.eventType);
            return json::Status{};
          });
        }
        return {};
      });
  return members;
}

lambda::HttpAnswer ChallengeAnswer(const VerifiedCallback& callback) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("challenge");
  writer.String(callback.challenge);
  writer.EndObject();
  logging::Log("The callback URL's verification challenge was answered");
  return {.statusCode = 200, .contentType = "application/json", .body = writer.Take()};
}

// The callbacks' keys, from the configuration or the secret.
platform::Result<CallbackKeys> ReadKeys(const Configuration& config, std::int64_t deadlineMs) {
  if (config.secretsId.empty()) {
    return CallbackKeys{.encryptKey = config.encryptKey,
                        .verificationToken = config.verificationToken,
                        .appId = config.appId,
                        .appSecret = config.appSecret};
  }
  auto secrets = FetchWebhookSecrets(config.secretsId, pacing::FromEpochMs(deadlineMs),
                                     AppMode(config) ? BotKind::App : BotKind::Webhook);
  if (!secrets) return std::unexpected(secrets.error());
  return CallbackKeys{.encryptKey = std::move(secrets->encryptKey),
                      .verificationToken = std::move(secrets->verificationToken),
                      .appId = std::move(secrets->appId),
                      .appSecret = std::move(secrets->appSecret)};
}

// The verified callback's nonce taken in the findings table `table`, by
// `deadline`: a nonce taken there before, by any process, is a replay
// (401); a table that fails is logged and refused with 503 (its line the
// findings table's, not a refusal's), since a replay cannot be told then.
std::expected<void, CallbackRefusal> TakeNonceOnce(std::string_view table,
                                                   const VerifiedCallback& callback,
                                                   std::chrono::system_clock::time_point now,
                                                   pacing::Clock::time_point deadline) {
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Kept just past the last second a request with its timestamp is taken.
  const std::int64_t expiresAt = callback.timestamp + kCallbackClockSkew.count() + 1;
  auto taken = TakeNonce(table, callback.nonce, expiresAt, nowSeconds, deadline);
  if (taken) return {};
  if (taken.error().kind == aws::dynamodb::kConditionFailed) {
    return Refused(401, "its nonce was taken before, in the findings table");
  }
  LogTableFailure(taken.error(), "the callback is answered 503, its nonce not taken");
  return Refused(503, {});
}

}  // namespace

std::expected<VerifiedCallback, CallbackRefusal> VerifyCallback(
    const lambda::FunctionUrlRequest& request, const CallbackKeys& keys,
    std::chrono::system_clock::time_point now, SeenNonces& seen) {
  if (keys.encryptKey.empty() || keys.verificationToken.empty()) {
    return Refused(401, "FEISHU_ENCRYPT_KEY and FEISHU_VERIFICATION_TOKEN are not both set");
  }
  if (request.requestContext.http.method != "POST") return Refused(400, "it is not a POST");
  if (request.body.size() > kMaxCallbackBodyBytes) {
    return Refused(400,
                   "its body is longer than " + std::to_string(kMaxCallbackBodyBytes) + " bytes");
  }
  auto signature = ReadSignature(request);
  if (!signature) return std::unexpected(signature.error());
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*signature) {
    auto checked = CheckSignature(**signature, request.body, keys.encryptKey, nowSeconds, seen);
    if (!checked) return std::unexpected(checked.error());
  }
  const auto encrypt = EncryptedText(request.body);
  if (!encrypt) return Refused(400, "its body is no JSON object with a text encrypt");
  auto plain = Decrypt(*encrypt, keys.encryptKey);
  if (!plain) return std::unexpected(plain.error());
  auto callback =
      ReadDecryptedCallback(std::move(*plain), keys.verificationToken, signature->has_value());
  if (!callback) return std::unexpected(callback.error());
  if (*signature) {
    callback->nonce = (*signature)->nonce;
    callback->timestamp = *ParseSeconds((*signature)->timestamp);
    Remember(seen, callback->nonce, callback->timestamp, nowSeconds);
  }
  return callback;
}

std::expected<VerifiedCallback, CallbackRefusal> ReadDecryptedCallback(std::string plain,
                                                                       std::string_view token,
                                                                       bool isSigned) {
  const auto members = ReadMembers(plain);
  if (!members) return Refused(400, "its decrypted body is no JSON object");
  const bool schema2 = members->schema == "2.0";
  if (!schema2 && members->hasAction) return Refused(400, "its card action is not of schema 2.0");
  if (!https::EqualInConstantTime(schema2 ? members->headerToken : members->token, token)) {
    return Refused(401, "its verification token does not match");
  }
  if (!schema2 && members->type == "url_verification") {
    return VerifiedCallback{.kind = VerifiedCallback::Kind::Challenge,
                            .challenge = members->challenge,
                            .plain = std::move(plain)};
  }
  if (!isSigned) return Refused(401, "it is not signed");
  if (!(schema2 ? members->eventType == "card.action.trigger" : members->hasAction)) {
    return Refused(400, "it is no card action");
  }
  return VerifiedCallback{
      .kind = VerifiedCallback::Kind::CardAction, .challenge = {}, .plain = std::move(plain)};
}

lambda::HttpAnswer RefuseCallback(const CallbackRefusal& refusal) {
  logging::Log("The callback was refused (" + std::to_string(refusal.status) + "): " + refusal.why);
  return {.statusCode = refusal.status, .contentType = {}, .body = {}};
}

CallbackAnswer AnswerCallback(json::Cursor payload, const Configuration& config,
                              std::int64_t deadlineMs) {
  static SeenNonces seen;
  const auto receivedAt = budget::Clock::now();
  auto request = lambda::DecodeFunctionUrlRequest(payload);
  if (!request) {
    return {.answer = RefuseCallback(
                {.status = 400, .why = "its request cannot be read: " + request.error().kind})};
  }
  auto keys = ReadKeys(config, deadlineMs);
  if (!keys) {
    logging::Log("The callback could not be verified: " + keys.error().message);
    return {.answer = {.statusCode = 500, .contentType = {}, .body = {}}};
  }
  const auto now = std::chrono::system_clock::now();
  auto callback = VerifyCallback(*request, *keys, now, seen);
  if (!callback) return {.answer = RefuseCallback(callback.error())};
  if (!callback->nonce.empty() && AppMode(config) && !config.findingsTable.empty()) {
    auto taken = TakeNonceOnce(config.findingsTable, *callback, now,
                               budget::Share(CallbackRoom(receivedAt, deadlineMs)));
    if (!taken && taken.error().status == 401) return {.answer = RefuseCallback(taken.error())};
    if (!taken) {
      // Not taken anywhere: the process forgets it too, and the request
      // that it stands for may come again.
      seen.expiresAt.erase(callback->nonce);
      return {.answer = {.statusCode = taken.error().status, .contentType = {}, .body = {}}};
    }
  }
  if (callback->kind == VerifiedCallback::Kind::Challenge) {
    return {.answer = ChallengeAnswer(*callback)};
  }
  return AnswerCardAction(callback->plain, config,
                          {.appId = keys->appId, .appSecret = keys->appSecret}, receivedAt,
                          deadlineMs);
}
