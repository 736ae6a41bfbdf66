#include "platform/aws/guardduty.h"

#include <array>
#include <string>

#include "platform/json/writer.h"
#include "platform/urltext/url_text.h"

namespace aws::guardduty {
namespace {

constexpr std::array<KindOfErrorType, 1> kKindsByType{
    {{.type = "AccessDeniedException", .kind = kAccessDenied}}};

// The service's bound on a detector's ID and on each finding's.
constexpr std::size_t kMaxIdBytes = 300;

platform::Error Failure(std::string_view operation, std::string_view what,
                        std::string_view kind = kFailureKind) {
  return platform::Error{std::string(kind),
                         "GuardDuty " + std::string(operation) + ": " + std::string(what)};
}

// Findings that the service would refuse are refused here, without a request.
platform::Status CheckFindings(std::string_view operation, const Findings& findings) {
  if (findings.detectorId.empty() || findings.detectorId.size() > kMaxIdBytes) {
    return std::unexpected(Failure(operation, "a detector's ID has 1 to 300 characters"));
  }
  if (findings.ids.empty() || findings.ids.size() > kMaxFindingIds) {
    return std::unexpected(
        Failure(operation, "a request names 1 to " + std::to_string(kMaxFindingIds) +
                               " findings, not " + std::to_string(findings.ids.size())));
  }
  for (const std::string& id : findings.ids) {
    if (id.empty() || id.size() > kMaxIdBytes) {
      return std::unexpected(Failure(operation, "a finding's ID has 1 to 300 characters"));
    }
  }
  return {};
}

// POST /detector/{detectorId}/findings/{action} with `body`.
platform::Status Call(std::string_view operation, std::string_view action, const Findings& findings,
                      std::string_view body) {
  if (auto checked = CheckFindings(operation, findings); !checked) return checked;
  const std::string path = "detector/" + urltext::PercentEncode(findings.detectorId) +
                           "/findings/" + std::string(action);
  auto answer = PostForBody({.service = kService,
                             .target = {},
                             .contentType = "application/json",
                             .body = body,
                             .timeout = kRequestTimeout,
                             .deadline = findings.deadline,
                             .path = path,
                             .region = findings.region,
                             .credentials = findings.credentials},
                            kFailureKind, kKindsByType);
  if (!answer) {
    return std::unexpected(Failure(operation, answer.error().message, answer.error().kind));
  }
  return {};
}

void WriteFindingIds(json::Writer& writer, std::span<const std::string> ids) {
  writer.Key("findingIds");
  writer.BeginArray();
  for (const std::string& id : ids) writer.String(id);
  writer.EndArray();
}

}  // namespace

std::string FindingIdsBody(std::span<const std::string> ids) {
  json::Writer writer;
  writer.BeginObject();
  WriteFindingIds(writer, ids);
  writer.EndObject();
  return writer.Take();
}

std::string FeedbackBody(std::span<const std::string> ids, Feedback feedback) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("feedback");
  writer.String(feedback == Feedback::Useful ? "USEFUL" : "NOT_USEFUL");
  WriteFindingIds(writer, ids);
  writer.EndObject();
  return writer.Take();
}

platform::Status ArchiveFindings(const Findings& findings) {
  return Call("ArchiveFindings", "archive", findings, FindingIdsBody(findings.ids));
}

platform::Status UnarchiveFindings(const Findings& findings) {
  return Call("UnarchiveFindings", "unarchive", findings, FindingIdsBody(findings.ids));
}

platform::Status UpdateFindingsFeedback(const Findings& findings, Feedback feedback) {
  return Call("UpdateFindingsFeedback", "feedback", findings, FeedbackBody(findings.ids, feedback));
}

}  // namespace aws::guardduty
