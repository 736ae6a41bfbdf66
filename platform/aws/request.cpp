#include "platform/aws/request.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/json/reader.h"
#include "platform/numtext/number_text.h"
#include "platform/partitions/partitions.h"

namespace aws {
namespace {

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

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

// Control characters become spaces; cut to `limit` bytes before a
// character, never inside one.
std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  if (out.size() <= limit) return out;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
  out.resize(end);
  return out;
}

}  // namespace

platform::Result<std::string> Region() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = Getenv(name); !region.empty()) return region;
  }
  return platform::Fail("ConfigError", "AWS_REGION is not set (nor AWS_DEFAULT_REGION)");
}

platform::Result<bool> UseFipsEndpoint() {
  const std::string value = Getenv("AWS_USE_FIPS_ENDPOINT");
  if (value.empty() || EqualsIgnoringCase(value, "false")) return false;
  if (EqualsIgnoringCase(value, "true")) return true;
  return platform::Fail(
      "ConfigError", "AWS_USE_FIPS_ENDPOINT: " + numtext::Quote(value) + " is not true or false");
}

platform::Result<std::string> Endpoint(const Service& service, std::string_view region) {
  auto fips = UseFipsEndpoint();
  if (!fips) return std::unexpected(fips.error());
  std::string endpoint = Getenv(service.endpointVariable);
  if (endpoint.empty()) endpoint = Getenv("AWS_ENDPOINT_URL");
  if (endpoint.empty()) {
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
  auto region = Region();
  if (!region) return std::unexpected(region.error());
  auto url = Endpoint(call.service, *region);
  if (!url) return std::unexpected(url.error());
  const std::string accessKeyId = Getenv("AWS_ACCESS_KEY_ID");
  const std::string secretAccessKey = Getenv("AWS_SECRET_ACCESS_KEY");
  const std::string sessionToken = Getenv("AWS_SESSION_TOKEN");
  if (accessKeyId.empty() || secretAccessKey.empty()) {
    return platform::Fail("CredentialsError",
                          "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
  }
  const std::string scope = "aws:amz:" + *region + ":" + std::string(call.service.signingName);
  https::SignedRequest request{
      .request = {.url = *url, .contentType = call.contentType, .body = call.body, .secret = {}},
      .headers = {"X-Amz-Target: " + std::string(call.target)},
      .signing =
          https::AwsSigning{
              .scope = scope, .accessKeyId = accessKeyId, .secretAccessKey = secretAccessKey},
      .secrets = {sessionToken},
      .timeout = call.timeout};
  // libcurl does not send the session token itself; as a header of the
  // request it is signed with the others, as the services require.
  if (!sessionToken.empty()) request.headers.push_back("X-Amz-Security-Token: " + sessionToken);
  return https::PostSigned(request);
}

platform::Result<std::string> PostForBody(const Call& call, std::string_view failureKind) {
  auto resp = Post(call);
  if (!resp) {
    // A configuration that cannot reach the service says so by its kind.
    const bool config = resp.error().kind == "ConfigError";
    return platform::Fail(config ? "ConfigError" : std::string(failureKind), resp.error().message);
  }
  if (resp->status != 200) {
    return platform::Fail(std::string(failureKind), ErrorAnswerText(resp->status, resp->body));
  }
  return std::move(resp->body);
}

std::string ErrorAnswerText(long status, std::string_view body) {
  std::string text = "status " + std::to_string(status);
  std::optional<std::string> type, message;
  auto document = json::Parse(body);
  if (document && !document->tape.empty() && document->tape[0].kind == json::Kind::Object) {
    const auto take = [](std::optional<std::string>& into, json::Cursor value) {
      if (value.kind() == json::Kind::Text)
        into = json::StringOf(value);
      else
        into.reset();
    };
    (void)json::ForEachMember(json::Cursor{&*document, 0},
                              [&](std::string_view key, json::Cursor value) -> json::Status {
                                if (key == "__type") take(type, value);
                                // Most services say "message", a few "Message".
                                if (key == "message" || key == "Message") take(message, value);
                                return {};
                              });
  }
  if (type) {
    // The type may come qualified ("com.amazonaws.secretsmanager#Name").
    std::string_view name = *type;
    name = name.substr(name.rfind('#') + 1);
    text += ": " + Printable(name, kMaxMessageBytes);
  }
  if (message) text += ": " + Printable(*message, kMaxMessageBytes);
  return text;
}

}  // namespace aws
