// The callbacks that Feishu (or Lark) posts to the function's URL for the
// app's cards, verified as the open platform's callback security has it
// before anything is read from them:
//  - the body is {"encrypt":"…"}: the callback's JSON encrypted with
//    AES-256-CBC under the SHA-256 of the app's Encrypt Key, the Base64 of
//    a 16-byte IV and the ciphertext;
//  - X-Lark-Signature is the hex SHA-256 of X-Lark-Request-Timestamp,
//    X-Lark-Request-Nonce, the Encrypt Key and the body as received;
//  - the timestamp (seconds) is within 5 minutes of now, and a nonce is
//    taken once: this process remembers the nonces of its requests, and
//    where the findings table is (FINDINGS_TABLE, an app bot's), each is
//    taken in the table too, for every process of the function; a table
//    that fails refuses the callback (503), as a replay cannot then be
//    told from a first request;
//  - the Verification Token is the callback's: "header.token" in a
//    callback of schema 2.0, "token" in the URL verification challenge.
//    A card's action of the callback's 1.0 form is refused: its "token" is
//    the card's update token, not the Verification Token ("Delay updating
//    message cards": the token of the card action's callback, valid 30
//    minutes, open.larkoffice.com/document/ukTMukTMukTM/
//    uMDO1YjLzgTN24yM4UjN), and card.action.trigger comes in schema 2.0.
// The URL verification challenge, which the platform sends unsigned when
// the request URL is set, is answered once its body decrypts and its token
// checks; signed, its signature is checked too. Anything else is refused
// with 401 (not shown to come from the platform) or 400 (not a callback
// this function takes), with no detail in the answer and one log line,
// "The callback was refused (<status>): <why>", for a metric filter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "lib/Configuration.h"
#include "lib/FindingActions.h"
#include "platform/json/reader.h"
#include "platform/lambda/function_url.h"

// The longest body read: a card's callback holds its button's value and
// the operator, a few kilobytes; the platform sends nothing near this.
inline constexpr std::size_t kMaxCallbackBodyBytes = 64 * std::size_t{1024};

// How far a callback's timestamp may be from now.
inline constexpr std::chrono::seconds kCallbackClockSkew{300};

// What verifies a callback: the app's Encrypt Key and Verification Token.
struct CallbackKeys {
  std::string encryptKey;
  std::string verificationToken;
  // The app's, for its cards' actions.
  std::string appId{};
  std::string appSecret{};
};

// The nonces of the signed callbacks taken, each until its timestamp is
// too old to be taken again.
struct SeenNonces {
  std::map<std::string, std::int64_t, std::less<>> expiresAt;  // seconds since the epoch
};

// A callback shown to come from the platform, decrypted.
struct VerifiedCallback {
  enum class Kind { Challenge, CardAction };
  Kind kind = Kind::CardAction;
  std::string challenge;  // of a challenge
  std::string plain;      // the decrypted JSON text
  // Its signature's nonce and timestamp (seconds); empty and 0: unsigned.
  std::string nonce{};
  std::int64_t timestamp = 0;
};

// Why a callback is refused: its answer's status, and the log line's words.
struct CallbackRefusal {
  int status = 400;
  std::string why;
};

// Verifies `request` with `keys` at `now`, taking its nonce into `seen`
// when it is verified.
std::expected<VerifiedCallback, CallbackRefusal> VerifyCallback(
    const lambda::FunctionUrlRequest& request, const CallbackKeys& keys,
    std::chrono::system_clock::time_point now, SeenNonces& seen);

// What the decrypted callback `plain` is, once its Verification Token
// `token` checks: the challenge, which alone may come unsigned
// (`isSigned` false), or a card's action.
std::expected<VerifiedCallback, CallbackRefusal> ReadDecryptedCallback(std::string plain,
                                                                       std::string_view token,
                                                                       bool isSigned);

// The answer to a function URL's request (`payload`, which
// lambda::IsFunctionUrlRequest tells apart), the callbacks' keys read from
// `config` (or the secret of WEBHOOK_SECRETS_ID, fetched by
// `deadlineMs`), its nonce remembered by the process and taken in the
// findings table where there is one. A request that cannot be verified
// for want of keys is refused with 401; a secret that cannot be read is
// answered 500, and a findings table that fails 503, their failures
// logged.
CallbackAnswer AnswerCallback(json::Cursor payload, const Configuration& config,
                              std::int64_t deadlineMs);

// The refusal's answer, and its log line.
lambda::HttpAnswer RefuseCallback(const CallbackRefusal& refusal);
