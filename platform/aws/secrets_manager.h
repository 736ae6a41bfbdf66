// AWS Secrets Manager's GetSecretValue: one request in the service's JSON
// 1.1 protocol (see request.h for the address and the signing). What a
// secret holds is the caller's business.
//
// Written here rather than taken from an SDK: Debian packages no AWS SDK
// for C++, and this one request needs only libcurl's own signer and the
// JSON reader and writer the function already has.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace aws {

// How long a fetched secret is used before the next use fetches it again,
// so that a new version takes effect without a restart.
inline constexpr std::chrono::minutes kSecretLifetime{5};

// Bound on one GetSecretValue exchange, connection included. The service
// answers within milliseconds; a stalled one must leave the invocation
// time for the request that needs the secret (each attempt is also cut
// to the caller's deadline).
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// The SecretString of the current version of `secretId` (an ARN or a
// name), from the process's cache while it is younger than
// kSecretLifetime, else fetched afresh (with the retries of aws::Post, all
// done by `deadline`). Failures are not kept, nor is a
// text that `usable` refuses (its failure is returned): a corrected secret
// is then read at the next call.
//
// The service is https://secretsmanager[-fips].<region>.<DNS suffix of the
// region's partition>, or the address in AWS_ENDPOINT_URL_SECRETS_MANAGER,
// else AWS_ENDPOINT_URL, as the AWS SDKs take them; the credentials are
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and, when set, AWS_SESSION_TOKEN.
//
// Failure kind "ConfigError": no region (AWS_REGION, AWS_DEFAULT_REGION),
// or a malformed AWS_USE_FIPS_ENDPOINT. Failure kind "SecretsManagerError":
// no credentials, no answer, an error answer (its text names the error's
// type and message), or a secret without a SecretString. No failure text shows the secret's text,
// the secret access key or the session token.
platform::Result<std::string> GetSecretString(
    std::string_view secretId, std::chrono::steady_clock::time_point deadline,
    const std::function<platform::Status(std::string_view)>& usable = nullptr);

// Drops what the cache holds of `secretId`, so that the next call fetches
// it: for a text that the caller found outdated before its lifetime ended.
void ForgetSecretString(std::string_view secretId);

}  // namespace aws
