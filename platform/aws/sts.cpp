#include "platform/aws/sts.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/timetext/timetext.h"
#include "platform/urltext/url_text.h"

namespace aws::sts {
namespace {

// The session's name, which CloudTrail shows for the actions taken.
constexpr std::string_view kSessionName = "guardduty-card-action";

// `text` with XML's five predefined entities resolved.
std::string Unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out.push_back(c);
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// The text of the first element <name>…</name> of `xml`.
std::optional<std::string> ElementText(std::string_view xml, std::string_view name) {
  std::string open = "<";
  open.append(name).append(">");
  std::string close = "</";
  close.append(name).append(">");
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return Unescaped(xml.substr(start + open.size(), end - start - open.size()));
}

struct Kept {
  std::string roleArn;
  Credentials credentials;
  std::chrono::steady_clock::time_point renewAt{};
};

platform::Error Failure(std::string what) {
  return {std::string(kFailureKind), "STS AssumeRole: " + std::move(what)};
}

}  // namespace

std::string AssumeRoleBody(std::string_view roleArn) {
  return "Action=AssumeRole&Version=2011-06-15&RoleArn=" + urltext::PercentEncode(roleArn) +
         "&RoleSessionName=" + std::string(kSessionName) +
         "&DurationSeconds=" + std::to_string(kSessionLife.count());
}

platform::Result<Credentials> AssumedRole(std::string_view roleArn,
                                          std::chrono::steady_clock::time_point deadline) {
  static Kept kept;
  const auto now = std::chrono::steady_clock::now();
  if (kept.roleArn == roleArn && now < kept.renewAt) return kept.credentials;
  const std::string body = AssumeRoleBody(roleArn);
  auto answer = Post({.service = kService,
                      .target = {},
                      .contentType = "application/x-www-form-urlencoded; charset=utf-8",
                      .body = body,
                      .timeout = kRequestTimeout,
                      .deadline = deadline});
  if (!answer) {
    if (answer.error().kind == "ConfigError") return std::unexpected(answer.error());
    return std::unexpected(Failure(answer.error().message));
  }
  if (answer->status != 200) {
    const auto code = ElementText(answer->body, "Code");
    return std::unexpected(Failure("status " + std::to_string(answer->status) +
                                   (code && code->size() < 100 ? ": " + *code : std::string())));
  }
  auto id = ElementText(answer->body, "AccessKeyId");
  auto secret = ElementText(answer->body, "SecretAccessKey");
  auto token = ElementText(answer->body, "SessionToken");
  const auto expiration = ElementText(answer->body, "Expiration");
  const auto expiresMs = expiration ? timetext::ParseUtcMs(*expiration) : std::nullopt;
  if (!id || !secret || !token || id->empty() || secret->empty() || !expiresMs) {
    return std::unexpected(Failure("its answer holds no credentials"));
  }
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto life = std::chrono::milliseconds(*expiresMs - nowMs);
  kept = {.roleArn = std::string(roleArn),
          .credentials = {.accessKeyId = std::move(*id),
                          .secretAccessKey = std::move(*secret),
                          .sessionToken = std::move(*token)},
          .renewAt = now + life - kRenewBefore};
  return kept.credentials;
}

}  // namespace aws::sts
