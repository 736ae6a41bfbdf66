// AWS STS's AssumeRole: the credentials of a role to act as, kept by the
// process until shortly before they expire. STS speaks the Query
// protocol: a form-encoded POST (Action=AssumeRole&Version=2011-06-15&…)
// to https://sts.<region>.<DNS suffix>/ (the regional endpoint, or
// AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL), signed as every request
// (request.h), answered in XML. Of the answer only the four texts of
// AssumeRoleResult's Credentials are read (AccessKeyId, SecretAccessKey,
// SessionToken, Expiration), and of an error its Code: each occurs once in
// the answer's documented shape, without attributes, and is found by its
// element's tags; no XML reader is carried for the rest.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/aws/request.h"
#include "platform/error/error.h"

namespace aws::sts {

inline constexpr Service kService{.endpointPrefix = "sts",
                                  .endpointVariable = "AWS_ENDPOINT_URL_STS",
                                  .signingName = "sts",
                                  .plainHostIsFipsInGovCloud = false};

// Bound on one exchange with the service, connection included.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// The session's life asked for: STS's shortest (900 s), ample for the
// actions of one process's invocations, and the least left to a leak.
inline constexpr std::chrono::seconds kSessionLife{900};

// Credentials are fetched again this long before they expire: an action
// begun with them ends before they do.
inline constexpr std::chrono::seconds kRenewBefore{120};

// The failure kind of every failure: no answer, an error answer (its text
// names STS's error code), or an answer without the credentials.
inline constexpr std::string_view kFailureKind = "AssumeRoleError";

// The credentials of `roleArn`, assumed with the process's own, by
// `deadline`; kept by the process for that role until kRenewBefore their
// expiry. No failure text shows a secret access key or session token.
platform::Result<Credentials> AssumedRole(std::string_view roleArn,
                                          std::chrono::steady_clock::time_point deadline);

// The request's form body, as AssumedRole sends it.
std::string AssumeRoleBody(std::string_view roleArn);

}  // namespace aws::sts
