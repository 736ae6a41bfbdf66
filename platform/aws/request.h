// One request to an AWS service in its JSON protocols (the target in a
// header, or a REST path whose body is JSON): the service's address
// as the AWS SDKs resolve it (the region's partition, FIPS, the endpoint
// variables), signed with Signature Version 4 by the HTTPS client's libcurl
// with the credentials of the process's environment (a Lambda function's
// role), through the same proxy and trust store as every other request,
// and tried again as the AWS SDKs' standard retry mode does.
// What the service answers is the caller's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/https/https_client.h"

namespace aws {

struct Service {
  std::string_view endpointPrefix;    // the host's first label: "secretsmanager", "sqs"
  std::string_view endpointVariable;  // "AWS_ENDPOINT_URL_SECRETS_MANAGER"
  std::string_view signingName;       // the name in the signature's scope
  // In GovCloud some services' plain hosts are their FIPS endpoints, and
  // no "-fips" host exists (SQS, by the SDKs' endpoint rules).
  bool plainHostIsFipsInGovCloud = false;
};

// The process's region: AWS_REGION, else AWS_DEFAULT_REGION. Failure kind
// "ConfigError" when neither is set.
platform::Result<std::string> Region();

// AWS_USE_FIPS_ENDPOINT as the SDKs read it: "true" or "false" in any case;
// unset or empty is false. Failure kind "ConfigError" for any other value.
platform::Result<bool> UseFipsEndpoint();

// The address requests to `service` go to, ending in "/": the service's
// variable (AWS_ENDPOINT_URL_<SERVICE>), else AWS_ENDPOINT_URL, else
// https://<prefix>[-fips].<region>.<the partition's DNS suffix>/ (see
// Service for where FIPS keeps the plain host).
// Failure kind "ConfigError": AWS_USE_FIPS_ENDPOINT is malformed, or the
// variable that names the address gives no https:// address (http:// is
// taken for this machine only: 127.0.0.0/8, localhost, [::1]).
platform::Result<std::string> Endpoint(const Service& service, std::string_view region);

// The longest answer taken from a service: the largest that SQS's
// ReceiveMessage can give, which is also far above what GetSecretValue
// gives (a SecretString holds at most 64 KiB). A message holds at most
// 1 MiB (1,048,576 bytes, its attributes counted in), and a receive at
// most 10 of them. In the answer each body is a JSON string: the worst
// case is a byte written as a six-byte \u00XX escape, which an encoder may
// use for the tab, line feed and carriage return a body may hold (or for
// DEL, or for <, > and & when it escapes HTML); a character of two or more
// bytes takes at most three times its bytes (\uXXXX, or two for four
// bytes). So six times each body, and 16 KiB for the members beside it
// (MessageId, a ReceiptHandle of about 1 KB, the MD5 digest, attributes).
// A bound, not an allocation: the room is reserved, and only what an
// answer fills is used.
inline constexpr std::size_t kMaxAnswerBytes =
    10 * (6 * std::size_t{1'048'576} + 16 * std::size_t{1024});

// The SDKs' standard retry mode: at most 3 attempts in all, the wait
// before retry i (from 0) a random part of min(1 s * 2^i, 20 s) ("full
// jitter").
inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryBase{1'000};
inline constexpr std::chrono::milliseconds kMaxRetryBackoff{20'000};

// Credentials to sign with; unset ones are empty.
struct Credentials {
  std::string accessKeyId;      // AWS_ACCESS_KEY_ID
  std::string secretAccessKey;  // AWS_SECRET_ACCESS_KEY
  std::string sessionToken;     // AWS_SESSION_TOKEN
};

struct Call {
  Service service;
  // X-Amz-Target: "secretsmanager.GetSecretValue"; empty: none (a REST
  // protocol, whose operation is its path).
  std::string_view target;
  std::string_view contentType;  // "application/x-amz-json-1.1"
  std::string_view body;
  std::chrono::milliseconds timeout;  // bound on each attempt's whole exchange
  // When the caller must be done: no attempt outlasts it (each is cut to
  // the time left), and no retry is begun unless a request's typical time
  // (budget::kTypicalServiceCall) fits after its wait.
  std::chrono::steady_clock::time_point deadline;
  // The path after the endpoint's "/", already percent-encoded where it
  // must be ("detector/12ab/findings/archive"); empty: the root.
  std::string_view path{};
  // The region the request goes to and is signed for; empty: the
  // process's (Region()).
  std::string_view region{};
  // The credentials it is signed with; null: the process's environment's
  // (a Lambda function's role).
  const Credentials* credentials = nullptr;
};

// Whether an answer or a failure is worth another attempt, as the SDKs'
// standard mode judges: no answer (a dropped connection, a time limit),
// 429, 500, 502, 503 or 504, or an error answer of a throttling or
// transient type (ThrottlingException, RequestThrottled, SlowDown,
// RequestTimeout, ...).
bool IsRetryable(const platform::Result<https::Response>& answer);

// The service's answer, whatever its status, after up to kMaxAttempts
// attempts while it is retryable. Failure kinds "ConfigError" (no region,
// a malformed AWS_USE_FIPS_ENDPOINT), "CredentialsError"
// (AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY unset), "PostError" (no
// answer) and https::kAnswerTooLarge (longer than kMaxAnswerBytes). No
// failure text shows the secret access key or the session token, nor does
// PostForBody's text of an error answer (nor the access key ID).
platform::Result<https::Response> Post(const Call& call);

// A failure kind of its own for an error answer of one type, for a caller
// that acts on that type ("ConditionalCheckFailedException").
struct KindOfErrorType {
  std::string_view type;  // without its namespace
  std::string_view kind;
};

// The body of the service's answer when its status is 200. Failure kinds
// "ConfigError" as Post's, else `failureKind`: no answer, or an error
// answer (its text by ErrorAnswerText) of a type that `kindsByType` does
// not give a kind of its own.
platform::Result<std::string> PostForBody(const Call& call, std::string_view failureKind,
                                          std::span<const KindOfErrorType> kindsByType = {});

// An error answer as a line of text: "status 400: ResourceNotFoundException:
// Secrets Manager can't find ...", from the JSON protocol's `__type` (its
// namespace dropped) and `message`, each with `secrets` masked, cut to a
// readable length and with control characters made spaces, so that no
// answer can forge a log line.
std::string ErrorAnswerText(long status, std::string_view body,
                            std::span<const std::string_view> secrets = {});

}  // namespace aws
