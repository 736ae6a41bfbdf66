// HTTPS client: one POST with redirects, over a process-wide libcurl handle
// that keeps connections open for later requests.
//
// libcurl and TLS live in a shared module of their own that is opened on the
// first request, so a process that never posts never loads or initialises
// them (they cost several milliseconds of start-up).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace https {

// The webhook's answer is a short JSON object (a code and a message), but a
// gateway or proxy on the way may answer with a page of its own, or add to
// it: 1 MiB holds anything of that kind.
inline constexpr std::size_t kWebhookAnswerBound = std::size_t{1} << 20;

// Failure kind of a final answer whose body exceeds its request's bound.
inline constexpr std::string_view kAnswerTooLarge = "AnswerTooLarge";

// The whole exchange, redirects included. Without a bound a webhook that
// accepts the request and never answers would hold the invocation until
// Lambda kills the process at the function's timeout, with nothing logged
// and the warm process lost. 60 s is ample for a slow connect and a slow
// answer, and far below Lambda's 15-minute ceiling.
inline constexpr std::chrono::milliseconds kExchangeTimeout{60'000};

// libcurl has one limit for name resolution, TCP connect, the proxy's
// CONNECT and the TLS handshake together. The handshake may take at most
// 10 s and the connection set-up at most 30 s; only a shared limit of 10 s
// keeps both promises (with 30 s a handshake could stall for 29 s), at the
// price of refusing a connect slower than 10 s that would have been allowed.
// An exchange with less time than this may fail before it has begun.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

struct Response {
  long status = 0;                     // final status code after redirects
  std::string body;                    // its whole body, gzip decoded (or its start: `cut`)
  std::chrono::seconds retryAfter{0};  // its Retry-After (a delay or a date); 0 when none
  // The body was longer than the request's bound and holds only its first
  // bytes (Request::keepCutAnswer).
  bool cut = false;
  // The status (301, 302, 303) of the redirect that turned the POST into a
  // GET without body before the final response, which then answered no
  // POST; 0 when it answered the POST.
  long postTurnedIntoGetBy = 0;
};

struct Request {
  std::string_view url;
  std::string_view contentType;
  std::string_view body;
  // The part of `url` that is secret (a trailing key, say): failure texts
  // show a mask in its place. Empty: nothing to hide.
  std::string_view secret{};
  // The most bytes the final answer's body may have; a longer one fails
  // the request rather than being cut, unless `keepCutAnswer`.
  std::size_t answerBound = kWebhookAnswerBound;
  // A longer body is no failure: the response keeps its status and the
  // body's first `answerBound` bytes, with `cut` set; the rest is read and
  // dropped. For a caller whose outcome the status may decide alone.
  bool keepCutAnswer = false;
  // Bound on the whole exchange, redirects included: at most
  // kExchangeTimeout; none left (0 or less) fails at once.
  std::chrono::milliseconds timeout = kExchangeTimeout;
};

// Signature Version 4 by libcurl, for a request to an AWS service.
struct AwsSigning {
  std::string_view scope;  // "aws:amz:<region>:<service>"
  std::string_view accessKeyId;
  std::string_view secretAccessKey;  // masked in failure texts, never sent
};

// A POST with headers of its own ("Name: value", each signed with the
// rest), optionally signed. It follows no redirect: the first response is
// final. libcurl may send it a second time when a reused connection dies
// before the answer, so it is for requests that may be repeated.
struct SignedRequest {
  Request request;
  std::vector<std::string> headers{};
  std::optional<AwsSigning> signing{};
  // Further texts to mask in failure texts (a session token, say).
  std::vector<std::string_view> secrets{};
  // Another method that carries a body ("PATCH", "PUT"): upper-case
  // letters only. Empty: POST.
  std::string_view method{};
};

// Failure kind "PostError": no final response (bad address, name resolution,
// connect, TLS, time limit, broken connection, "stopped after 10 redirects",
// a redirect to another scheme than https). A reused connection that the
// server closed while idle is replaced, and the request goes out on a new
// one, unless part of its body may have reached the server. Failure kind
// kAnswerTooLarge: the final body exceeds `answerBound` (its text names the
// bound) and the request does not keep a cut answer. No
// failure text shows the secret, nor the user information of the proxy
// variables (HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy).
platform::Result<Response> Post(const Request& request);

// Failure kinds as Post's.
platform::Result<Response> PostSigned(const SignedRequest& request);

// `text` with each occurrence of a non-empty secret replaced by a mask, as
// failure texts show them: for texts of an answer that may echo a secret.
std::string Masked(std::string_view text, std::span<const std::string_view> secrets);

// The Base64 text (padded) of the HMAC-SHA256 of `message` under `key`,
// made by the OpenSSL of the module (which it loads if not yet loaded).
// Failure kind "PostError": the module cannot be loaded. Neither input
// shows in a failure text.
platform::Result<std::string> HmacSha256Base64(std::string_view key, std::string_view message);

// The SHA-256 digest of `bytes` (32 bytes), made by the module's OpenSSL.
// Failure kind "PostError": the module cannot be loaded.
platform::Result<std::string> Sha256(std::string_view bytes);

// Whether `a` and `b` are equal, in a time that does not depend on where
// they differ, for comparing a MAC, signature or token received with the
// one expected: it is then not guessed a byte at a time.
bool EqualInConstantTime(std::string_view a, std::string_view b);

// `ciphertext` (whole 16-byte blocks) decrypted with AES-256-CBC under the
// 32-byte `key` and the 16-byte `iv`, its PKCS#7 padding removed, by the
// module's OpenSSL. Failure kind "PostError": the module cannot be
// loaded; "DecryptError": a key or IV of another length, a ciphertext
// that is no whole number of blocks, or a padding that does not check (a
// wrong key, as a rule). No failure text shows the key or the bytes.
platform::Result<std::string> DecryptAes256Cbc(std::string_view key, std::string_view iv,
                                               std::string_view ciphertext);

}  // namespace https
