// The open platform's calls for an app bot, over https::PostSigned: the
// token in an Authorization header, the answers read by their codes.
#include "lib/FeishuApp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "lib/FeishuAnswer.h"
#include "platform/budget/budget.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/urltext/url_text.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kContentType = "application/json; charset=utf-8";

// The answers' codes, as text. Feishu answers an invalid or expired token
// with 99991663 ("Invalid access token for authorization"), a missing one
// with 99991661 and an expired one also with 99991668: codes quoted by the
// issue and by third-party pages; the open platform's list of common codes
// (open.larkoffice.com/document/server-docs/api-call-guide/generic-error-code)
// could not be read far enough to confirm them.
constexpr std::array<std::string_view, 3> kTokenInvalidCodes = {"99991661", "99991663", "99991668"};
// "request trigger frequency limit", with HTTP status 429 (the platform's
// rate limits), and 230020 "This operation triggers the frequency limit"
// (the limits of one chat or one message, in the message API's codes).
constexpr std::array<std::string_view, 2> kRateLimitedCodes = {"99991400", "230020"};
// The message API's codes for a message that cannot be updated any more:
// 230011 "The message is recalled." and 230031 "Message can only be
// modified within 14 days after sending." A message ID that Feishu does
// not know has no code of its own documented (it comes as 230001, an
// invalid parameter, like any other): it is a refusal, not a gone message.
constexpr std::array<std::string_view, 2> kMessageGoneCodes = {"230011", "230031"};

// Internal: the token was refused, and is fetched again once.
constexpr std::string_view kTokenInvalid = "TenantTokenInvalid";

bool IsOneOf(std::string_view code, std::span<const std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

// The texts no failure may show.
struct Secrets {
  std::array<std::string_view, 2> texts;
  std::string Masked(std::string_view text) const { return https::Masked(text, texts); }
};

Secrets SecretsOf(const FeishuApp& app, const TenantToken& token) {
  return {{app.appSecret, token.value}};
}

AppCall Failed(std::string_view kind, std::string message) {
  return {.status = platform::Fail(std::string(kind), std::move(message))};
}

AppCall SendFailure(const platform::Error& error, const Secrets& secrets) {
  return Failed(error.kind, secrets.Masked(error.message));
}

// The final answer for a failure text: "status 400, code 230002, msg: The
// bot can not be outside the group.".
std::string AnswerText(const https::Response& resp, const std::optional<FeishuRefusal>& refusal) {
  std::string text = "status " + std::to_string(resp.status);
  if (refusal) text += ", code " + refusal->code + ", msg: " + refusal->msg;
  return text;
}

// A refusal for rate, when `resp` is one: with its Retry-After for pacing.
std::optional<AppCall> RateLimit(const https::Response& resp,
                                 const std::optional<FeishuRefusal>& refusal,
                                 std::string_view action) {
  const bool limited = resp.status == 429 || (refusal && IsOneOf(refusal->code, kRateLimitedCodes));
  if (!limited) return std::nullopt;
  const std::string why = refusal ? "code " + refusal->code : "status 429";
  AppCall call =
      Failed(kAppRateLimited, "the Feishu open platform is rate-limited (" +
                                  AnswerText(resp, refusal) + "): " + std::string(action));
  call.attempt = {.refusedForRate = true, .retryAfter = resp.retryAfter, .refusal = why};
  return call;
}

// The answer's text at `path`; empty when it has none. The reader's own
// failure texts are not used: they would quote the answer, token and all.
std::string TextAt(std::string_view body, std::initializer_list<std::string_view> path) {
  const auto document = json::ParseObject(body);
  if (!document) return {};
  const auto member = json::MemberAt(json::Cursor{&*document, 0}, {path.begin(), path.size()});
  return member && member->kind() == json::Kind::Text ? json::StringOf(*member) : std::string{};
}

std::optional<double> NumberAt(std::string_view body, std::string_view name) {
  const auto document = json::ParseObject(body);
  if (!document) return std::nullopt;
  const std::array path{name};
  const auto member = json::MemberAt(json::Cursor{&*document, 0}, path);
  if (!member || member->kind() != json::Kind::Number) return std::nullopt;
  const auto number = json::NumberOf(*member);
  return number ? std::optional(*number) : std::nullopt;
}

// When a token that lives `expire` from `sentAt` is fetched again: 5
// minutes before it expires, or a tenth of its life before when that is
// shorter. Feishu gives the same token again while it has 30 minutes or
// more left, and a new one after: 5 minutes leaves room for the longest
// exchange (60 s) and for the two clocks' difference, and a token of a
// few seconds is still used for most of its life.
pacing::Clock::time_point RenewalTime(pacing::Clock::time_point sentAt, double expire) {
  const auto life = std::chrono::duration_cast<pacing::Clock::duration>(
      std::chrono::duration<double>(std::max(expire, 0.0)));
  return sentAt + life - std::min<pacing::Clock::duration>(5min, life / 10);
}

// Fetches the tenant access token into `token`.
AppCall FetchToken(const FeishuApp& app, TenantToken& token, pacing::Clock::time_point deadline) {
  token = {};
  const Secrets secrets = SecretsOf(app, token);
  std::string body = "{\"app_id\":";
  json::AppendQuoted(body, app.appId);
  body += ",\"app_secret\":";
  json::AppendQuoted(body, app.appSecret);
  body += "}";
  const std::string url =
      "https://" + std::string(app.host) + "/open-apis/auth/v3/tenant_access_token/internal";
  const auto sentAt = pacing::Clock::now();
  const auto resp =
      app.request({.request = {.url = url,
                               .contentType = kContentType,
                               .body = body,
                               .timeout = budget::CutToDeadline(https::kExchangeTimeout, deadline)},
                   .secrets = {app.appSecret}});
  if (!resp) return SendFailure(resp.error(), secrets);
  const auto refusal = ReadRefusal(resp->body);
  constexpr std::string_view kAction = "the tenant access token was not fetched";
  if (auto limited = RateLimit(*resp, refusal, kAction)) return std::move(*limited);
  std::string value = TextAt(resp->body, {"tenant_access_token"});
  const auto expire = NumberAt(resp->body, "expire");
  if (resp->status != 200 || refusal || value.empty() || !expire) {
    // The answer may echo the token it holds: the whole text is masked.
    const Secrets withToken{{app.appSecret, value}};
    const bool credentials = resp->status < 500 && refusal.has_value();
    AppCall call =
        Failed(credentials ? kAppCredentialsRefused : kAppRefused,
               withToken.Masked("the Feishu open platform gave no tenant access token for app " +
                                std::string(app.appId) + " (" + AnswerText(*resp, refusal) + ")"));
    call.httpStatus = resp->status;
    if (refusal) call.code = refusal->code;
    return call;
  }
  token = {.value = std::move(value), .renewAt = RenewalTime(sentAt, *expire)};
  return {};
}

// What the final answer to a call with the token says, but for its status
// and code: `action` names the call for the failure texts.
AppCall Verdict(const https::Response& resp, const std::optional<FeishuRefusal>& refusal,
                std::string_view action, const Secrets& secrets) {
  if (auto limited = RateLimit(resp, refusal, action)) return std::move(*limited);
  const bool success = resp.status >= 200 && resp.status < 300 && !refusal;
  if (success) return {};
  const std::string code = refusal ? refusal->code : "";
  const std::string_view kind = IsOneOf(code, kTokenInvalidCodes)  ? kTokenInvalid
                                : IsOneOf(code, kMessageGoneCodes) ? kMessageGone
                                                                   : kAppRefused;
  return Failed(kind, secrets.Masked("the Feishu open platform refused it (" +
                                     AnswerText(resp, refusal) + "): " + std::string(action)));
}

// What the final answer to a call with the token says: `action` names the
// call for the failure texts.
AppCall Judge(const https::Response& resp, std::string_view action, const Secrets& secrets) {
  const auto refusal = ReadRefusal(resp.body);
  AppCall call = Verdict(resp, refusal, action, secrets);
  call.httpStatus = resp.status;
  if (refusal) call.code = refusal->code;
  return call;
}

// One call made with the token, fetched first when there is none or it is
// due, and once more after an answer that the token is invalid, the call
// then made again.
AppCall WithToken(const FeishuApp& app, TenantToken& token, pacing::Clock::time_point deadline,
                  const https::SignedRequest& request, std::string_view action,
                  std::string* answer = nullptr) {
  for (int round = 0;; ++round) {
    if (token.value.empty() || pacing::Clock::now() >= token.renewAt) {
      AppCall fetched = FetchToken(app, token, deadline);
      if (!fetched.status) return fetched;
    }
    https::SignedRequest withToken = request;
    withToken.headers.push_back("Authorization: Bearer " + token.value);
    withToken.secrets = {app.appSecret, token.value};
    withToken.request.timeout = budget::CutToDeadline(https::kExchangeTimeout, deadline);
    const Secrets secrets = SecretsOf(app, token);
    const auto resp = app.request(withToken);
    if (!resp) return SendFailure(resp.error(), secrets);
    AppCall call = Judge(*resp, action, secrets);
    call.messageId = TextAt(resp->body, {"data", "message_id"});
    if (answer != nullptr) *answer = resp->body;
    if (call.status || call.status.error().kind != kTokenInvalid) return call;
    token = {};
    if (round == 1) {
      call.status.error().kind = std::string(kAppRefused);
      return call;
    }
  }
}

// The IDs the platform gives, of messages ("om_dc13…") and chats
// ("oc_…"), are letters, digits, '_' and '-': anything else would change
// the address they are sent to.
bool IsPlatformId(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The body of a card sent to the chat `chatId`.
std::string SendBody(std::string_view chatId, std::string_view card) {
  std::string body = "{\"receive_id\":";
  json::AppendQuoted(body, chatId);
  body += ",\"msg_type\":\"interactive\",\"content\":";
  json::AppendQuoted(body, card);
  body += "}";
  return body;
}

}  // namespace

std::size_t SentCardFrameBytes(std::string_view chatId) {
  return SendBody(chatId, "").size() - std::string_view("\"\"").size();
}

AppCall SendCard(const FeishuApp& app, TenantToken& token, std::string_view chatId,
                 std::string_view card, pacing::Clock::time_point deadline) {
  const std::string body = SendBody(chatId, card);
  const std::string url =
      "https://" + std::string(app.host) + "/open-apis/im/v1/messages?receive_id_type=chat_id";
  AppCall call = WithToken(app, token, deadline,
                           {.request = {.url = url, .contentType = kContentType, .body = body}},
                           "the card was not sent");
  if (call.status && call.messageId.empty()) {
    return Failed(kAppRefused,
                  "the Feishu open platform took the card without giving its message ID");
  }
  return call;
}

AppCall UpdateCard(const FeishuApp& app, TenantToken& token, std::string_view messageId,
                   std::string_view card, pacing::Clock::time_point deadline) {
  if (!IsPlatformId(messageId)) {
    return Failed(kAppRefused, "the card was not updated: its message ID is not one Feishu gives");
  }
  std::string body = "{\"content\":";
  json::AppendQuoted(body, card);
  body += "}";
  const std::string url =
      "https://" + std::string(app.host) + "/open-apis/im/v1/messages/" + std::string(messageId);
  AppCall call = WithToken(
      app, token, deadline,
      {.request = {.url = url, .contentType = kContentType, .body = body}, .method = "PATCH"},
      "the card was not updated");
  call.messageId = std::string(messageId);
  return call;
}

namespace {

// The most pages of a chat's members read: 100 each, more than a chat of
// the largest kind holds.
constexpr int kMostMemberPages = 100;

bool ListsMember(std::string_view body, std::string_view openId) {
  const auto document = json::ParseObject(body);
  if (!document) return false;
  const std::array path{std::string_view("data"), std::string_view("items")};
  const auto items = json::MemberAt(json::Cursor{&*document, 0}, path);
  if (!items || items->kind() != json::Kind::List) return false;
  bool found = false;
  (void)json::ForEachElement(*items, [&](json::Cursor item) -> json::Status {
    const std::array id{std::string_view("member_id")};
    const auto member = json::MemberAt(item, id);
    if (member && member->kind() == json::Kind::Text && json::StringOf(*member) == openId) {
      found = true;
    }
    return {};
  });
  return found;
}

}  // namespace

Membership IsChatMember(const FeishuApp& app, TenantToken& token, std::string_view chatId,
                        std::string_view openId, pacing::Clock::time_point deadline) {
  if (!IsPlatformId(chatId)) {
    return {.call = Failed(kAppRefused, "the chat's ID is not one Feishu gives"), .member = false};
  }
  std::string pageToken;
  for (int page = 0; page < kMostMemberPages; ++page) {
    std::string url = "https://" + std::string(app.host) + "/open-apis/im/v1/chats/" +
                      std::string(chatId) + "/members?member_id_type=open_id&page_size=100";
    if (!pageToken.empty()) url += "&page_token=" + urltext::PercentEncode(pageToken);
    std::string body;
    AppCall call = WithToken(
        app, token, deadline,
        {.request = {.url = url, .contentType = kContentType, .body = {}}, .method = "GET"},
        "the chat's members were not listed", &body);
    if (!call.status) return {.call = std::move(call), .member = false};
    if (ListsMember(body, openId)) return {.call = std::move(call), .member = true};
    const auto more = json::ParseObject(body);
    const std::array hasMore{std::string_view("data"), std::string_view("has_more")};
    const auto flag = more ? json::MemberAt(json::Cursor{&*more, 0}, hasMore) : std::nullopt;
    bool again = false;
    if (flag && flag->kind() == json::Kind::Bool) (void)json::Decode(*flag, again);
    pageToken = TextAt(body, {"data", "page_token"});
    if (!again || pageToken.empty()) return {.call = std::move(call), .member = false};
  }
  return {.call = {}, .member = false};
}

// The app's tenant token, kept by the process for its next cards and
// invocations, as the secret's text is: a token of another app, or of the
// other host, is not used.
TenantToken& KeptToken(std::string_view host, std::string_view appId) {
  struct Kept {
    std::string host, appId;
    TenantToken token;
  };
  static Kept kept;
  if (kept.host != host || kept.appId != appId) kept = {std::string(host), std::string(appId), {}};
  return kept.token;
}
