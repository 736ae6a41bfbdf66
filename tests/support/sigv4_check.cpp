#include "tests/support/sigv4_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

namespace testsupport {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string Hmac(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string Trimmed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in{std::string(text)};
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

struct Authorization {
  std::string credential;  // AKID/date/region/service/aws4_request
  std::string signedHeaders;
  std::string signature;
};

std::optional<Authorization> ParseAuthorization(std::string_view value) {
  constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256 ";
  if (!value.starts_with(kAlgorithm)) return std::nullopt;
  Authorization parsed;
  for (std::string part : Split(value.substr(kAlgorithm.size()), ',')) {
    part = Trimmed(part);
    const auto equals = part.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string name = part.substr(0, equals);
    const std::string field = part.substr(equals + 1);
    if (name == "Credential") parsed.credential = field;
    if (name == "SignedHeaders") parsed.signedHeaders = field;
    if (name == "Signature") parsed.signature = field;
  }
  return parsed;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

std::string Sigv4Signature(std::string_view secretAccessKey, std::string_view date,
                           std::string_view region, std::string_view service,
                           std::string_view stringToSign) {
  std::string key = Hmac("AWS4" + std::string(secretAccessKey), date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  const std::string signature = Hmac(key, stringToSign);
  return Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

std::optional<std::string> Sigv4Problem(const WebhookRequest& request,
                                        const AwsCredentials& credentials, std::string_view region,
                                        std::string_view service) {
  // Values of each header by lowercase name, in the order sent.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& header : request.headers) {
    headers[Lower(header.name)].push_back(Trimmed(header.value));
  }
  const auto one = [&](const std::string& name) -> std::optional<std::string> {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second.front();
  };
  const auto authorization = one("authorization");
  if (!authorization) return "no Authorization header";
  const auto parsed = ParseAuthorization(*authorization);
  if (!parsed) return "an Authorization header of another form: " + *authorization;
  const auto date = one("x-amz-date");
  if (!date || date->size() != 16) return "no X-Amz-Date of the form YYYYMMDDTHHMMSSZ";
  const std::string scope =
      date->substr(0, 8) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  if (parsed->credential != credentials.accessKeyId + "/" + scope) {
    return "the credential " + parsed->credential + " is not " + credentials.accessKeyId + "/" +
           scope;
  }
  const auto token = one("x-amz-security-token");
  if (token.value_or("") != credentials.sessionToken) {
    return credentials.sessionToken.empty() ? "a session token was sent"
                                            : "the session token is missing or wrong";
  }
  const std::vector<std::string> signedNames = Split(parsed->signedHeaders, ';');
  if (!std::ranges::is_sorted(signedNames)) return "SignedHeaders are not sorted";
  std::vector<std::string> required = {"content-type", "host", "x-amz-date"};
  for (const auto& [name, values] : headers) {
    if (name.starts_with("x-amz-")) required.push_back(name);
  }
  for (const std::string& name : required) {
    if (std::ranges::find(signedNames, name) == signedNames.end())
      return "the header " + name + " is not signed";
  }
  std::string canonicalHeaders;
  for (const std::string& name : signedNames) {
    auto found = headers.find(name);
    if (found == headers.end()) return "the signed header " + name + " was not sent";
    std::string joined;
    for (const std::string& value : found->second) joined += (joined.empty() ? "" : ",") + value;
    canonicalHeaders += name + ":" + joined + "\n";
  }
  const auto question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query =
      question == std::string::npos ? "" : request.target.substr(question + 1);
  const std::string canonicalRequest = request.method + "\n" + path + "\n" + query + "\n" +
                                       canonicalHeaders + "\n" + parsed->signedHeaders + "\n" +
                                       Sha256Hex(request.body);
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + *date + "\n" + scope + "\n" + Sha256Hex(canonicalRequest);
  const std::string expected = Sigv4Signature(credentials.secretAccessKey, date->substr(0, 8),
                                              region, service, stringToSign);
  if (parsed->signature != expected) {
    return "the signature is not " + expected + "; the canonical request:\n" + canonicalRequest;
  }
  return std::nullopt;
}

}  // namespace testsupport
