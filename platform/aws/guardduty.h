// Amazon GuardDuty's ArchiveFindings, UnarchiveFindings and
// UpdateFindingsFeedback on findings of one detector: requests in the
// service's REST protocol with JSON bodies (POST
// /detector/{detectorId}/findings/archive, .../unarchive, .../feedback),
// sent to the findings' region (see request.h for the address and the
// signing). Which findings, and why, is the caller's business.
//
// Written here rather than taken from an SDK, for the reasons given in
// secrets_manager.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/aws/request.h"
#include "platform/error/error.h"

namespace aws::guardduty {

// The service's row. In GovCloud its plain hosts are its FIPS endpoints,
// by the SDKs' endpoint rules (no guardduty-fips host there).
inline constexpr Service kService{.endpointPrefix = "guardduty",
                                  .endpointVariable = "AWS_ENDPOINT_URL_GUARDDUTY",
                                  .signingName = "guardduty",
                                  .plainHostIsFipsInGovCloud = true};

// Bound on one exchange with the service, connection included.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// The most finding IDs one request takes, as the service's reference
// gives for each of the three operations.
inline constexpr std::size_t kMaxFindingIds = 50;

// The failure kind of an answer of the service's AccessDeniedException:
// the role may not act on the detector (only the administrator account
// can archive its members' findings, for one).
inline constexpr std::string_view kAccessDenied = "GuardDutyAccessDenied";
// The failure kind of every other error of the service, of no answer, or
// of findings that no request may name.
inline constexpr std::string_view kFailureKind = "GuardDutyError";

// When the caller must be done: every request, with its retries, ends by then.
using Deadline = std::chrono::steady_clock::time_point;

// Findings of one detector in one region.
struct Findings {
  std::string_view region;           // the detector's region ("eu-west-1")
  std::string_view detectorId;       // 1 to 300 characters
  std::span<const std::string> ids;  // 1 to kMaxFindingIds, each 1 to 300 characters
  Deadline deadline;
  // The credentials to act with (an assumed role's); null: the process's.
  const Credentials* credentials = nullptr;
};

// The feedback the service takes.
enum class Feedback { Useful, NotUseful };

// Archives the findings. The service is
// https://guardduty[-fips].<region>.<DNS suffix of the region's partition>
// (in GovCloud the plain host is the FIPS one), or the address in
// AWS_ENDPOINT_URL_GUARDDUTY, else AWS_ENDPOINT_URL. Failure kinds:
// "ConfigError" (a malformed AWS_USE_FIPS_ENDPOINT or region),
// kAccessDenied, and kFailureKind (no credentials, no answer, an error
// answer naming the service's error type and message, or findings outside
// the bounds above, which no request is sent for). No failure text shows
// the secret access key or the session token. Each request is tried again
// as aws::Post says (throttling among its reasons).
platform::Status ArchiveFindings(const Findings& findings);

// Takes the findings out of the archive. Failure kinds as above.
platform::Status UnarchiveFindings(const Findings& findings);

// Marks the findings useful or not useful. Failure kinds as above.
platform::Status UpdateFindingsFeedback(const Findings& findings, Feedback feedback);

// The requests' JSON bodies, as the operations above send them.
std::string FindingIdsBody(std::span<const std::string> ids);
std::string FeedbackBody(std::span<const std::string> ids, Feedback feedback);

}  // namespace aws::guardduty
