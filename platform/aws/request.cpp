#include "platform/aws/request.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "platform/budget/budget.h"
#include "platform/environment/environment.h"
#include "platform/json/reader.h"
#include "platform/numtext/number_text.h"
#include "platform/partitions/partitions.h"
#include "platform/utf8text/utf8text.h"

namespace aws {
namespace {

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// Enough of an error message to read; AWS's are a sentence or two.
constexpr std::size_t kMaxMessageBytes = 300;

// Control characters become spaces, the secrets masks; cut to `limit`
// bytes before a character, never inside one (and after the masking, so
// that no cut leaves the start of a secret).
std::string Printable(std::string_view text, std::size_t limit,
                      std::span<const std::string_view> secrets) {
  std::string out = https::Masked(text, secrets);
  utf8text::SpaceControls(out);
  out.resize(utf8text::CutBeforeCharacter(out, limit).size());
  return out;
}

// The call's credentials, else the role's as Lambda gives them.
Credentials ReadCredentials(const Call& call) {
  if (call.credentials != nullptr) return *call.credentials;
  return {.accessKeyId = environment::Read("AWS_ACCESS_KEY_ID"),
          .secretAccessKey = environment::Read("AWS_SECRET_ACCESS_KEY"),
          .sessionToken = environment::Read("AWS_SESSION_TOKEN")};
}

bool IsDecimalOctet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// 127.0.0.0/8 written as four decimal octets, the only form read as one.
bool IsLoopbackIpv4(std::string_view host) {
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = host.find('.');
    const std::string_view part = octet < 3 ? host.substr(0, dot) : host;
    if ((octet < 3 && dot == std::string_view::npos) || !IsDecimalOctet(part)) return false;
    if (octet == 0 && part != "127") return false;
    if (octet < 3) host.remove_prefix(dot + 1);
  }
  return true;
}

// Whether the authority of `address` (what follows "http://") names this
// machine: 127.0.0.0/8, localhost or [::1], with or without a port. An
// authority with user information, or anything but a port after the host,
// names none.
bool IsLoopbackAuthority(std::string_view address) {
  const std::string_view authority = address.substr(0, address.find('/'));
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string_view port = authority.substr(host.size());
  if (!port.empty() &&
      (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return false;
  }
  return host == "[::1]" || EqualsIgnoringCase(host, "localhost") || IsLoopbackIpv4(host);
}

// A request that AWS signs carries the session token in a header: it goes
// in the clear only to this machine (the local endpoints of AWS's tools),
// and an address without a scheme, which libcurl would send as http://,
// goes nowhere.
platform::Status CheckEndpointScheme(std::string_view variable, std::string_view endpoint) {
  const auto scheme = endpoint.find("://");
  const std::string_view name = endpoint.substr(0, scheme);
  if (scheme != std::string_view::npos && EqualsIgnoringCase(name, "https")) return {};
  if (scheme != std::string_view::npos && EqualsIgnoringCase(name, "http") &&
      IsLoopbackAuthority(endpoint.substr(scheme + 3))) {
    return {};
  }
  return platform::Fail("ConfigError",
                        std::string(variable) +
                            " is not an https:// address (http:// only for 127.0.0.0/8, "
                            "localhost or [::1])");
}

// The members of an error answer of the JSON protocols that say what it is.
struct ErrorAnswer {
  std::optional<std::string> type;  // without its namespace ("ThrottlingException")
  std::optional<std::string> message;
};

ErrorAnswer ReadErrorAnswer(std::string_view body) {
  ErrorAnswer answer;
  auto document = json::ParseObject(body);
  if (!document) {
    return answer;
  }
  const auto take = [](std::optional<std::string>& into, json::Cursor value) {
    if (value.kind() == json::Kind::Text)
      into = json::StringOf(value);
    else
      into.reset();
  };
  (void)json::ForEachMember(json::Cursor{&*document, 0},
                            [&](std::string_view key, json::Cursor value) -> json::Status {
                              if (key == "__type") take(answer.type, value);
                              // Most services say "message", a few "Message".
                              if (key == "message" || key == "Message") take(answer.message, value);
                              return {};
                            });
  // The type may come qualified ("com.amazonaws.secretsmanager#Name").
  if (answer.type) answer.type->erase(0, answer.type->rfind('#') + 1);
  return answer;
}

// The error types the SDKs' standard mode tries again: throttling, and
// transient failures of the service.
constexpr std::array<std::string_view, 16> kRetryableTypes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "EC2ThrottledException",
    "PriorRequestNotComplete",
    "RequestTimeout",
    "RequestTimeoutException",
};

// A random part of min(base * 2^retry, cap): the SDKs' "full jitter",
// which keeps many clients that failed together from trying again together.
std::chrono::milliseconds Backoff(int retry) {
  const auto ceiling = std::min(kMaxRetryBackoff, kRetryBase * (1 << std::min(retry, 10)));
  std::random_device entropy;
  std::uniform_int_distribution<std::int64_t> part(0, ceiling.count());
  return std::chrono::milliseconds(part(entropy));
}

// A region named by the caller goes into the host's name: only the
// letters, digits and hyphens that regions are written with.
platform::Result<std::string> RegionOfCall(std::string_view region) {
  const bool plain =
      region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
  if (!plain) {
    return platform::Fail(
        "ConfigError", "the region " + numtext::QuoteCut(region, 64) + " is not a region's name");
  }
  return std::string(region);
}

}  // namespace

bool IsRetryable(const platform::Result<https::Response>& answer) {
  if (!answer) return answer.error().kind == "PostError";
  const long status = answer->status;
  // 429 is a throttling of the HTTP layer, which some SDKs (Java's) take
  // whatever the error's type.
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
    return true;
  }
  if (status < 400) return false;
  const auto type = ReadErrorAnswer(answer->body).type;
  return type && std::ranges::find(kRetryableTypes, *type) != kRetryableTypes.end();
}

platform::Result<std::string> Region() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = environment::Read(name); !region.empty()) return region;
  }
  return platform::Fail("ConfigError", "AWS_REGION is not set (nor AWS_DEFAULT_REGION)");
}

platform::Result<bool> UseFipsEndpoint() {
  const std::string value = environment::Read("AWS_USE_FIPS_ENDPOINT");
  if (value.empty() || EqualsIgnoringCase(value, "false")) return false;
  if (EqualsIgnoringCase(value, "true")) return true;
  return platform::Fail(
      "ConfigError", "AWS_USE_FIPS_ENDPOINT: " + numtext::Quote(value) + " is not true or false");
}

platform::Result<std::string> Endpoint(const Service& service, std::string_view region) {
  auto fips = UseFipsEndpoint();
  if (!fips) return std::unexpected(fips.error());
  std::string_view variable = service.endpointVariable;
  std::string endpoint = environment::Read(variable);
  if (endpoint.empty()) {
    variable = "AWS_ENDPOINT_URL";
    endpoint = environment::Read(variable);
  }
  if (!endpoint.empty()) {
    if (auto scheme = CheckEndpointScheme(variable, endpoint); !scheme) {
      return std::unexpected(scheme.error());
    }
  } else {
    const partitions::Partition& partition = partitions::Of(region);
    const bool fipsHost =
        *fips && !(service.plainHostIsFipsInGovCloud && partition.id == "aws-us-gov");
    endpoint = "https://" + std::string(service.endpointPrefix) + (fipsHost ? "-fips." : ".") +
               std::string(region) + "." + std::string(partition.dnsSuffix);
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint + "/";
}

platform::Result<https::Response> Post(const Call& call) {
  auto region = call.region.empty() ? Region() : RegionOfCall(call.region);
  if (!region) return std::unexpected(region.error());
  auto endpoint = Endpoint(call.service, *region);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string url = *endpoint + std::string(call.path);
  const auto [accessKeyId, secretAccessKey, sessionToken] = ReadCredentials(call);
  if (accessKeyId.empty() || secretAccessKey.empty()) {
    return platform::Fail("CredentialsError",
                          "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
  }
  const std::string scope = "aws:amz:" + *region + ":" + std::string(call.service.signingName);
  https::SignedRequest request{
      .request = {.url = url, .contentType = call.contentType, .body = call.body, .secret = {}},
      .headers = {},
      .signing =
          https::AwsSigning{
              .scope = scope, .accessKeyId = accessKeyId, .secretAccessKey = secretAccessKey},
      .secrets = {sessionToken}};
  if (!call.target.empty()) request.headers.push_back("X-Amz-Target: " + std::string(call.target));
  request.request.answerBound = kMaxAnswerBytes;
  // libcurl does not send the session token itself; as a header of the
  // request it is signed with the others, as the services require.
  if (!sessionToken.empty()) request.headers.push_back("X-Amz-Security-Token: " + sessionToken);
  request.request.timeout = budget::CutToDeadline(call.timeout, call.deadline);
  auto answer = https::PostSigned(request);
  for (int retry = 0; retry + 1 < kMaxAttempts && IsRetryable(answer); ++retry) {
    const auto wait = Backoff(retry);
    // A retry is begun when what a request typically takes still fits
    // after its wait, and is cut at the deadline like every attempt:
    // asking for its whole timeout would rule out every retry of a
    // caller with less time than that, though the service answers in
    // milliseconds.
    if (!budget::Fits(call.deadline, budget::kTypicalServiceCall, wait)) break;
    std::this_thread::sleep_for(wait);
    request.request.timeout = budget::CutToDeadline(call.timeout, call.deadline);
    answer = https::PostSigned(request);
  }
  return answer;
}

platform::Result<std::string> PostForBody(const Call& call, std::string_view failureKind,
                                          std::span<const KindOfErrorType> kindsByType) {
  auto resp = Post(call);
  if (!resp) {
    // A configuration that cannot reach the service says so by its kind.
    const bool config = resp.error().kind == "ConfigError";
    return platform::Fail(config ? "ConfigError" : std::string(failureKind), resp.error().message);
  }
  if (resp->status != 200) {
    // An answer may echo what the request carried (a service's message
    // quoting a malformed header, say).
    const Credentials credentials = ReadCredentials(call);
    const std::string_view secrets[] = {credentials.secretAccessKey, credentials.sessionToken,
                                        credentials.accessKeyId};
    std::string_view kind = failureKind;
    if (!kindsByType.empty()) {
      const auto type = ReadErrorAnswer(resp->body).type;
      for (const KindOfErrorType& entry : kindsByType) {
        if (type == entry.type) kind = entry.kind;
      }
    }
    return platform::Fail(std::string(kind), ErrorAnswerText(resp->status, resp->body, secrets));
  }
  return std::move(resp->body);
}

std::string ErrorAnswerText(long status, std::string_view body,
                            std::span<const std::string_view> secrets) {
  std::string text = "status " + std::to_string(status);
  const ErrorAnswer answer = ReadErrorAnswer(body);
  if (answer.type) text += ": " + Printable(*answer.type, kMaxMessageBytes, secrets);
  if (answer.message) text += ": " + Printable(*answer.message, kMaxMessageBytes, secrets);
  return text;
}

}  // namespace aws
