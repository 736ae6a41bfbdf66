#include "tests/support/fake_open_platform.h"

#include <optional>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace testsupport {
namespace {

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kCreatePath = "/open-apis/im/v1/messages?receive_id_type=chat_id";
constexpr std::string_view kMessagePath = "/open-apis/im/v1/messages/";
constexpr std::string_view kChatsPath = "/open-apis/im/v1/chats/";

ScriptedResponse Coded(int status, int code, std::string_view msg, std::string data = "{}") {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"msg\":";
  json::AppendQuoted(body, msg);
  return {.status = status, .body = body + ",\"data\":" + data + "}"};
}

// A text member of the JSON object `body`.
std::optional<std::string> TextMember(std::string_view body, std::string_view name) {
  const auto document = json::ParseObject(body);
  if (!document) return std::nullopt;
  std::optional<std::string> text;
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view key, json::Cursor value) -> json::Status {
                              if (key == name && value.kind() == json::Kind::Text) {
                                text = json::StringOf(value);
                              }
                              return {};
                            });
  return text;
}

ScriptedResponse InvalidParameter(std::string_view why) {
  return Coded(400, 230001,
               "Your request contains an invalid request parameter: " + std::string(why));
}

}  // namespace

ScriptedResponse OpenPlatformRateLimited() {
  ScriptedResponse refusal = Coded(429, 99991400, "request trigger frequency limit");
  refusal.headers = {{"x-ogw-ratelimit-reset", "1"}, {"Retry-After", "1"}};
  return refusal;
}

FakeOpenPlatform::FakeOpenPlatform(TestCa& ca, std::string host, std::string appId,
                                   std::string appSecret)
    : appId_(std::move(appId)), appSecret_(std::move(appSecret)), server_(ca.IssueServer(host)) {
  server_.SetResponder([this](const WebhookRequest& request) { return Answer(request); });
}

void FakeOpenPlatform::SetTokenLife(std::chrono::seconds life) {
  std::lock_guard lock(mutex_);
  tokenLife_ = life;
}

void FakeOpenPlatform::RevokeTokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

void FakeOpenPlatform::RefuseEveryToken(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseEveryToken_ = refuse;
}

void FakeOpenPlatform::ForbidMentionOfEveryone(bool forbid) {
  std::lock_guard lock(mutex_);
  forbidMentionOfEveryone_ = forbid;
}

void FakeOpenPlatform::Recall(const std::string& messageId) {
  std::lock_guard lock(mutex_);
  messages_.at(messageId).recalled = true;
}

void FakeOpenPlatform::MakeTooOld(const std::string& messageId) {
  std::lock_guard lock(mutex_);
  messages_.at(messageId).tooOld = true;
}

int FakeOpenPlatform::TokensIssued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::map<std::string, AppMessage> FakeOpenPlatform::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

ScriptedResponse FakeOpenPlatform::Answer(const WebhookRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method == "POST" && request.target == kTokenPath) return IssueToken(request);
  if (!TokenValid(request)) return Coded(400, 99991663, "Invalid access token for authorization");
  if (request.method == "POST" && request.target == kCreatePath) return CreateMessage(request);
  if (request.method == "PATCH" && request.target.starts_with(kMessagePath)) {
    return UpdateMessage(request, request.target.substr(kMessagePath.size()));
  }
  if (request.method == "GET" && request.target.starts_with(kChatsPath))
    return ListMembers(request);
  return {.status = 404, .body = "404 page not found"};
}

void FakeOpenPlatform::SetChatMembers(const std::string& chatId, std::vector<std::string> openIds) {
  std::lock_guard lock(mutex_);
  members_[chatId] = std::move(openIds);
}

// GET /open-apis/im/v1/chats/:chat_id/members?member_id_type=open_id
// [&page_token=N]: two members a page, the page token the next one's index.
ScriptedResponse FakeOpenPlatform::ListMembers(const WebhookRequest& request) {
  const std::string rest = request.target.substr(kChatsPath.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || !rest.substr(slash).starts_with("/members?") ||
      rest.find("member_id_type=open_id") == std::string::npos) {
    return {.status = 404, .body = "404 page not found"};
  }
  const auto chat = members_.find(rest.substr(0, slash));
  if (chat == members_.end()) return Coded(400, 232011, "The operator is not in the chat.");
  std::size_t from = 0;
  if (const auto token = rest.find("page_token="); token != std::string::npos) {
    from = std::stoul(rest.substr(token + 11));
  }
  const std::vector<std::string>& ids = chat->second;
  const bool more = from + 2 < ids.size();
  json::Writer writer;
  writer.BeginObject();
  writer.Key("code");
  writer.Integer(0);
  writer.Key("msg");
  writer.String("success");
  writer.Key("data");
  writer.BeginObject();
  writer.Key("items");
  writer.BeginArray();
  for (std::size_t i = from; i < ids.size() && i < from + 2; ++i) {
    writer.BeginObject();
    writer.Key("member_id");
    writer.String(ids[i]);
    writer.Key("member_id_type");
    writer.String("open_id");
    writer.Key("name");
    writer.String("Member");
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("has_more");
  writer.Bool(more);
  if (more) {
    writer.Key("page_token");
    writer.String(std::to_string(from + 2));
  }
  writer.Key("member_total");
  writer.Integer(static_cast<std::int64_t>(ids.size()));
  writer.EndObject();
  writer.EndObject();
  return {.status = 200, .body = writer.Take()};
}

ScriptedResponse FakeOpenPlatform::IssueToken(const WebhookRequest& request) {
  if (TextMember(request.body, "app_id") != appId_) return Coded(400, 10003, "invalid app_id");
  if (TextMember(request.body, "app_secret") != appSecret_) {
    return Coded(400, 10014, "app secret invalid");
  }
  const std::string token = "t-fake" + std::to_string(++issued_) + "c0ffee";
  tokens_[token] = std::chrono::steady_clock::now() + tokenLife_;
  return {.status = 200,
          .body = R"({"code":0,"msg":"ok","tenant_access_token":")" + token + R"(","expire":)" +
                  std::to_string(tokenLife_.count()) + "}"};
}

bool FakeOpenPlatform::TokenValid(const WebhookRequest& request) const {
  const auto header = FindHeader(request.headers, "Authorization");
  if (refuseEveryToken_ || !header || !header->starts_with("Bearer ")) return false;
  const auto token = tokens_.find(std::string(header->substr(7)));
  return token != tokens_.end() && std::chrono::steady_clock::now() < token->second;
}

ScriptedResponse FakeOpenPlatform::CreateMessage(const WebhookRequest& request) {
  const auto chatId = TextMember(request.body, "receive_id");
  const auto content = TextMember(request.body, "content");
  if (!chatId || !chatId->starts_with("oc_")) return InvalidParameter("receive_id");
  if (TextMember(request.body, "msg_type") != "interactive") return InvalidParameter("msg_type");
  if (!content || !json::ParseObject(*content)) return InvalidParameter("content");
  // The card's JSON text writes "<" and ">" as \u003c and \u003e.
  if (forbidMentionOfEveryone_ && content->find("\\u003cat id=all\\u003e") != std::string::npos) {
    return Coded(400, 230099, "Failed to create card content");
  }
  const std::string id = "om_fake" + std::to_string(messages_.size() + 1);
  messages_[id] = {.chatId = *chatId, .content = *content};
  return Coded(
      200, 0, "success",
      R"({"message_id":")" + id + R"(","chat_id":")" + *chatId + R"(","msg_type":"interactive"})");
}

ScriptedResponse FakeOpenPlatform::UpdateMessage(const WebhookRequest& request,
                                                 const std::string& messageId) {
  const auto message = messages_.find(messageId);
  const auto content = TextMember(request.body, "content");
  if (message == messages_.end()) return InvalidParameter("message_id");
  if (message->second.recalled) return Coded(400, 230011, "The message is recalled.");
  if (message->second.tooOld) {
    return Coded(400, 230031, "Message can only be modified within 14 days after sending.");
  }
  // Only a shared card, before and after, is updated for everyone.
  constexpr std::string_view kShared = R"("update_multi":true)";
  if (!content || !json::ParseObject(*content) || content->find(kShared) == std::string::npos ||
      message->second.content.find(kShared) == std::string::npos) {
    return InvalidParameter("content");
  }
  message->second.content = *content;
  ++message->second.updates;
  return Coded(200, 0, "success");
}

}  // namespace testsupport
