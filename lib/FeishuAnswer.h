// What the Feishu bot webhook says in the body of a 200 answer. It answers
// 200 whenever it received the request, and tells in a JSON body whether
// it showed the card: {"code":0,"msg":"success",...}, or in an older form
// {"StatusCode":0,"StatusMessage":"success"}; any other code is a refusal
// (a keyword, signature or IP allow-list setting of the bot, a rate limit).
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct FeishuRefusal {
  std::string code;  // the code in decimal
  std::string msg;   // its message, control characters as spaces, at most 200 bytes
  bool rateLimited = false;
  bool signatureRefused = false;  // the signing secret, or the clock, is wrong
  bool refusesEveryCard = false;  // the bot's signature or IP allow-list setting refused it
};

// Feishu's code for a bot that posts too often ("frequency limited").
inline constexpr double kRateLimitedCode = 11232;

// Feishu's code for a signature that does not match ("sign match fail or
// timestamp is not within one hour").
inline constexpr double kSignatureRefusedCode = 19021;

// Feishu's code for a caller's address outside the bot's IP allow-list.
// Like a signature refused, it holds for every card, whatever the card
// says, until the bot's settings or the function's change.
inline constexpr double kAddressRefusedCode = 19022;

// The refusal that `body` reports, if it reports one: a JSON object whose
// `code` (or, without a `code`, whose `StatusCode`) is a number other than
// 0. An empty body, one that is not JSON, a code that is not a number, and
// code 0 report none.
std::optional<FeishuRefusal> ReadRefusal(std::string_view body);
