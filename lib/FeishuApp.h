// The Feishu (or Lark) open platform, as an app bot uses it: the tenant
// access token, a card sent to a chat, and a card sent before updated in
// place. Each call is one exchange, or two and the token's when the token
// had to be fetched again; pacing is the caller's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/https/https_client.h"
#include "platform/pacing/pacing.h"

// Makes one exchange with the open platform: https::PostSigned, which every
// caller passes down but the tests.
using AppRequester = std::function<platform::Result<https::Response>(const https::SignedRequest&)>;

struct FeishuApp {
  std::string_view host;       // "open.feishu.cn" or "open.larksuite.com"
  std::string_view appId;      // "cli_…"
  std::string_view appSecret;  // shown by no failure text
  const AppRequester& request;
};

// The app's tenant access token, kept by the process across invocations
// until shortly before it expires. Shown by no failure text.
struct TenantToken {
  std::string value;                    // empty: none fetched yet
  pacing::Clock::time_point renewAt{};  // from then on a new one is fetched first
};

// Failure kinds of the calls below, besides https::Post's ("PostError",
// no answer at all).
inline constexpr std::string_view kAppRateLimited = "RateLimited";
// The message to update was recalled or deleted, or was sent 14 days ago or
// more: a new card has to take its place.
inline constexpr std::string_view kMessageGone = "MessageGone";
// The app's credentials were refused: every call will fail alike until the
// settings change.
inline constexpr std::string_view kAppCredentialsRefused = "AppCredentialsRefused";
// Any other refusal, of this card or of the app (not in the group, no
// permission, a card Feishu does not take).
inline constexpr std::string_view kAppRefused = "AppRefused";

// What a call came to.
struct AppCall {
  platform::Status status{};  // the failure kinds above
  std::string messageId{};    // the card's message ID, once sent ("om_…")
  pacing::Attempt attempt{};  // a refusal for rate, for pacing to wait out
  long httpStatus = 0;        // the final answer's status; 0: no answer
  std::string code{};         // the final answer's refusal code, in decimal; empty: none
};

// Sends `card` (the card object itself: config, header, elements) to the
// chat `chatId` ("oc_…") as an interactive message. A card to be updated
// later declares `config.update_multi: true`. Each exchange is bound by
// `deadline`; the token is fetched first when there is none or it is due.
AppCall SendCard(const FeishuApp& app, TenantToken& token, std::string_view chatId,
                 std::string_view card, pacing::Clock::time_point deadline);

// The bytes SendCard's request body takes beside the card's text quoted
// as a JSON string (its quotes included): for a card held to a bound on
// the whole body.
std::size_t SentCardFrameBytes(std::string_view chatId);

// Replaces the card of the message `messageId` by `card`, which must
// declare `config.update_multi: true` as the card it replaces did. Fails
// with kMessageGone when that message can no longer be updated.
AppCall UpdateCard(const FeishuApp& app, TenantToken& token, std::string_view messageId,
                   std::string_view card, pacing::Clock::time_point deadline);

// Whether `openId` ("ou_…") is a member of the chat `chatId` ("oc_…"), by
// the chat-members API ("Get the list of group members", GET
// /open-apis/im/v1/chats/:chat_id/members?member_id_type=open_id, pages of
// at most 100 members: data.items[].member_id, data.has_more,
// data.page_token), its pages read until the ID is found or none is left,
// each exchange bound by `deadline`. The bot must be in the chat.
struct Membership {
  AppCall call;
  bool member = false;
};
Membership IsChatMember(const FeishuApp& app, TenantToken& token, std::string_view chatId,
                        std::string_view openId, pacing::Clock::time_point deadline);

// The app's tenant token, kept by the process for its next calls and
// invocations: a token of another app, or of the other host, is not used.
TenantToken& KeptToken(std::string_view host, std::string_view appId);
