// What a verified card action (card.action.trigger, schema 2.0) does: the
// button's value checked (its MAC), the operator held to ACTORS, the
// action taken with GuardDuty's API in the finding's region for its
// detector, the finding's state kept in its item, and the answer: a toast
// and the card as it now stands, within the 3 seconds the open platform
// waits ("Card callback communication": the answer is {"toast": {"type",
// "content", "i18n"}, "card": {"type": "raw", "data": <card JSON>}}, within
// 3 s, open.feishu.cn/document/uAjLw4CM/ukzMukzMukzM/feishu-cards/
// card-callback-communication). Where GuardDuty takes longer than the room
// left, the answer says the action is under way, and the card is updated
// by its message (PATCH) once the answer is sent: the open platform
// updates a card after the callback only once it has been answered
// ("Delay updating message cards": "延时更新卡片必须在响应回调之后进行",
// open.larkoffice.com/document/ukTMukTMukTM/uMDO1YjLzgTN24yM4UjN).
//
// Each action writes one audit line, "The card action was taken: …",
// "The card action failed: …" or "The card action was refused: …", with
// the operator's open ID, the action and the finding's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/Configuration.h"
#include "platform/budget/budget.h"
#include "platform/lambda/function_url.h"

// What the open platform waits for a callback's answer.
inline constexpr std::chrono::milliseconds kCallbackAnswerWithin{3'000};
// What the answer's way back takes, through Lambda and the function's URL,
// at most: the action gets the rest of the 3 s.
inline constexpr std::chrono::milliseconds kCallbackAnswerMargin{700};

// When a callback received at `receivedAt` must be answered by: the
// open platform's 3 s less the answer's way back, or the invocation's
// exchanges' deadline `deadlineMs` where that comes first.
budget::Clock::time_point CallbackRoom(budget::Clock::time_point receivedAt,
                                       std::int64_t deadlineMs);

// The app's credentials, which key the values' MAC and call the platform.
struct AppKeys {
  std::string_view appId;
  std::string_view appSecret;
};

// A callback's answer, and what is done once it is sent; none: nothing.
struct CallbackAnswer {
  lambda::HttpAnswer answer;
  std::function<void()> afterwards{};
};

// The answer to the verified card action `plain` (its decrypted JSON),
// received at `receivedAt`, with the invocation's exchanges due by
// `deadlineMs`.
CallbackAnswer AnswerCardAction(std::string_view plain, const Configuration& config,
                                const AppKeys& keys, budget::Clock::time_point receivedAt,
                                std::int64_t deadlineMs);
