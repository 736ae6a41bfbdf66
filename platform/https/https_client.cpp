#include "platform/https/https_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/environment/environment.h"
#include "platform/https/https_module_abi.h"
#include "platform/urltext/url_text.h"
#include "platform/utf8text/utf8text.h"

namespace https {
namespace {

constexpr std::string_view kFailureKind = "PostError";
constexpr std::string_view kMask = "***";
constexpr std::string_view kModuleFile = "https_module.so";

// libcurl cuts its error texts at 255 bytes (CURL_ERROR_SIZE less its
// NUL), the module its causes at 511: a cause this long may end in the
// first bytes of a secret that it quoted.
constexpr std::size_t kShortestCutCause = 255;

// The proxy variables' user information (user and password), as written and
// percent-decoded: libcurl quotes the whole proxy string in its failure to
// parse one ("Unsupported proxy syntax in '...'"). Read once, at the first
// failure, as the module reads the proxy once: a Lambda process's
// environment does not change.
const std::vector<std::string>& ProxySecrets() {
  static const std::vector<std::string> secrets = [] {
    std::vector<std::string> found;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      const std::string value = environment::Read(name);
      const auto info = urltext::FindUserInfo(value);
      if (!info) continue;
      for (const std::string_view part : {info->whole, info->password, info->user}) {
        found.emplace_back(part);
        found.push_back(urltext::PercentDecode(part));
      }
    }
    return found;
  }();
  return secrets;
}

// A cut cause's last bytes that begin a secret.
void MaskCutTail(std::string& text, std::string_view secret) {
  for (std::size_t length = std::min(secret.size() - 1, text.size()); length > 0; --length) {
    if (text.ends_with(secret.substr(0, length))) {
      text.replace(text.size() - length, length, kMask);
      return;
    }
  }
}

// `Post "<address>": <cause>`, with the secrets and the proxies' user
// information masked wherever they show.
platform::Error PostFailure(const Request& request, std::string_view cause,
                            std::span<const std::string_view> moreSecrets = {},
                            std::string_view kind = kFailureKind) {
  std::vector<std::string_view> secrets(moreSecrets.begin(), moreSecrets.end());
  secrets.push_back(request.secret);
  secrets.insert(secrets.end(), ProxySecrets().begin(), ProxySecrets().end());
  std::string maskedCause = Masked(cause, secrets);
  if (cause.size() >= kShortestCutCause) {
    for (const std::string_view secret : secrets) {
      if (!secret.empty()) MaskCutTail(maskedCause, secret);
    }
  }
  // libcurl quotes what it cannot parse (a proxy string, say) as it stands:
  // a control character in it would break the log line it ends up in.
  utf8text::SpaceControls(maskedCause);
  return platform::Error{std::string(kind),
                         "Post \"" + Masked(request.url, secrets) + "\": " + maskedCause};
}

bool HasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, utf8text::IsControl);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why the address cannot be sent as it is, if it cannot. libcurl would
// reject some of these and quietly cut the address at others (a '#' starts
// a fragment, a '?' in the key would turn its rest into a query), so that
// the webhook would get a request for a different key.
std::optional<std::string_view> AddressProblem(const Request& request) {
  const std::string_view url = request.url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte <= 0x20 || byte == 0x7f) return "the address contains a space or control character";
    if (byte >= 0x80) return "the address contains a non-ASCII character";
    if (byte == '#') return "the address contains '#'";
    if (byte == '%' &&
        (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2]))) {
      return "the address contains a '%' that starts no escape";
    }
  }
  if (request.secret.find('?') != std::string_view::npos) {
    return "the masked part of the address contains '?'";
  }
  if (HasControlCharacter(request.contentType)) {
    return "the content type contains a control character";
  }
  if (request.timeout.count() <= 0) return "no time is left for the exchange";
  return std::nullopt;
}

std::string ExecutableDir() {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return ".";
  const std::string_view exe(path.data(), static_cast<std::size_t>(length));
  return std::string(exe.substr(0, exe.rfind('/')));
}

// The module's entry points.
struct ModuleEntries {
  HttpsModulePost post = nullptr;
  HttpsModuleSignedPost signedPost = nullptr;
  HttpsModuleHmacSha256Base64 hmacSha256Base64 = nullptr;
  HttpsModuleSha256 sha256 = nullptr;
  HttpsModuleAes256CbcDecrypt aes256CbcDecrypt = nullptr;
};

// The module lies next to the executable, so that a deployment package
// (bootstrap and the module side by side) finds it wherever it is unpacked.
platform::Result<ModuleEntries> LoadModule() {
  const std::string path = ExecutableDir() + "/" + std::string(kModuleFile);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return platform::Fail(std::string(kFailureKind),
                          "cannot load the HTTPS module: " + std::string(::dlerror()));
  }
  constexpr int kEntries = 5;
  void* entries[kEntries] = {};
  const char* const names[kEntries] = {HTTPS_MODULE_POST_SYMBOL, HTTPS_MODULE_SIGNED_POST_SYMBOL,
                                       HTTPS_MODULE_HMAC_SHA256_BASE64_SYMBOL,
                                       HTTPS_MODULE_SHA256_SYMBOL,
                                       HTTPS_MODULE_AES256_CBC_DECRYPT_SYMBOL};
  for (int i = 0; i < kEntries; ++i) {
    entries[i] = ::dlsym(module, names[i]);
    if (entries[i] == nullptr) {
      ::dlclose(module);
      return platform::Fail(std::string(kFailureKind),
                            "cannot load the HTTPS module: " + path + " has no " + names[i]);
    }
  }
  // The module stays loaded for the life of the process: it holds the open
  // connection that later requests reuse.
  // cppcheck-suppress resourceLeak
  return ModuleEntries{reinterpret_cast<HttpsModulePost>(entries[0]),
                       reinterpret_cast<HttpsModuleSignedPost>(entries[1]),
                       reinterpret_cast<HttpsModuleHmacSha256Base64>(entries[2]),
                       reinterpret_cast<HttpsModuleSha256>(entries[3]),
                       reinterpret_cast<HttpsModuleAes256CbcDecrypt>(entries[4])};
}

// Opened at first use and kept for the life of the process.
const platform::Result<ModuleEntries>& Module() {
  static const platform::Result<ModuleEntries> module = LoadModule();
  return module;
}

// Runs one of the module's posts with room for an answer of `request`'s
// bound, which the module fills in place: the room is only reserved, so a
// bound of megabytes costs only the pages an answer fills.
template <class ModulePost>
platform::Result<Response> Exchange(const Request& request,
                                    std::span<const std::string_view> secrets,
                                    ModulePost&& modulePost) {
  // The module takes NUL-terminated texts.
  const std::string url(request.url);
  const std::string contentType(request.contentType);
  HttpsModuleRequest in{.url = url.c_str(),
                        .contentType = contentType.c_str(),
                        .body = request.body.data(),
                        .bodySize = request.body.size(),
                        .responseBody = nullptr,
                        .responseBodyCapacity = 0,
                        .exchangeTimeoutMs = static_cast<long>(request.timeout.count()),
                        .keepCutAnswer = request.keepCutAnswer ? 1 : 0};
  HttpsModuleOutcome out{};
  int failed = 0;
  std::string body;
  body.resize_and_overwrite(request.answerBound, [&](char* room, std::size_t capacity) {
    in.responseBody = room;
    in.responseBodyCapacity = capacity;
    failed = modulePost(in, out);
    return failed != 0 ? 0 : std::min(out.responseBodySize, capacity);
  });
  if (failed != 0) {
    return std::unexpected(PostFailure(request, out.cause, secrets,
                                       out.answerTooLarge ? kAnswerTooLarge : kFailureKind));
  }
  // What the room did not need goes back at once, not when the caller is done.
  body.shrink_to_fit();
  return Response{.status = out.status,
                  .body = std::move(body),
                  .retryAfter = std::chrono::seconds(out.retryAfterSeconds),
                  .cut = out.answerCut != 0,
                  .postTurnedIntoGetBy = out.postTurnedIntoGetBy};
}

}  // namespace

std::string Masked(std::string_view text, std::span<const std::string_view> secrets) {
  std::string masked(text);
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = masked.find(secret); at != std::string::npos;
         at = masked.find(secret, at + kMask.size())) {
      masked.replace(at, secret.size(), kMask);
    }
  }
  return masked;
}

platform::Result<Response> Post(const Request& request) {
  if (const auto problem = AddressProblem(request)) {
    return std::unexpected(PostFailure(request, *problem));
  }
  const auto& module = Module();
  if (!module) return std::unexpected(PostFailure(request, module.error().message));
  return Exchange(request, {}, [&](const HttpsModuleRequest& in, HttpsModuleOutcome& out) {
    return module->post(&in, &out);
  });
}

platform::Result<Response> PostSigned(const SignedRequest& signedRequest) {
  const Request& request = signedRequest.request;
  std::vector<std::string_view> secrets = signedRequest.secrets;
  if (signedRequest.signing) secrets.push_back(signedRequest.signing->secretAccessKey);
  if (const auto problem = AddressProblem(request)) {
    return std::unexpected(PostFailure(request, *problem, secrets));
  }
  if (!std::ranges::all_of(signedRequest.method, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected(PostFailure(request, "the method is not upper-case letters", secrets));
  }
  if (std::ranges::any_of(signedRequest.headers, HasControlCharacter)) {
    return std::unexpected(PostFailure(request, "a header contains a control character", secrets));
  }
  const auto& module = Module();
  if (!module) return std::unexpected(PostFailure(request, module.error().message, secrets));

  std::vector<const char*> headers;
  headers.reserve(signedRequest.headers.size());
  for (const std::string& header : signedRequest.headers) headers.push_back(header.c_str());
  const std::string method(signedRequest.method);
  HttpsModuleSigning signing{headers.data(), headers.size(),
                             nullptr,        nullptr,
                             nullptr,        method.empty() ? nullptr : method.c_str()};
  std::string scope, accessKeyId, secretAccessKey;
  if (const auto& aws = signedRequest.signing) {
    scope = aws->scope;
    accessKeyId = aws->accessKeyId;
    secretAccessKey = aws->secretAccessKey;
    signing.awsSigV4 = scope.c_str();
    signing.accessKeyId = accessKeyId.c_str();
    signing.secretAccessKey = secretAccessKey.c_str();
  }
  return Exchange(request, secrets, [&](const HttpsModuleRequest& in, HttpsModuleOutcome& out) {
    return module->signedPost(&in, &signing, &out);
  });
}

platform::Result<std::string> HmacSha256Base64(std::string_view key, std::string_view message) {
  const auto& module = Module();
  if (!module) return std::unexpected(module.error());
  char text[HTTPS_MODULE_BASE64_DIGEST_SIZE] = {};
  if (module->hmacSha256Base64(key.data(), key.size(), message.data(), message.size(), text) != 0) {
    return platform::Fail(std::string(kFailureKind), "cannot compute an HMAC-SHA256");
  }
  return std::string(text);
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

platform::Result<std::string> Sha256(std::string_view bytes) {
  const auto& module = Module();
  if (!module) return std::unexpected(module.error());
  std::string digest(32, '\0');
  if (module->sha256(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data())) !=
      0) {
    return platform::Fail(std::string(kFailureKind), "cannot compute a SHA-256 digest");
  }
  return digest;
}

platform::Result<std::string> DecryptAes256Cbc(std::string_view key, std::string_view iv,
                                               std::string_view ciphertext) {
  if (key.size() != 32 || iv.size() != 16) {
    return platform::Fail("DecryptError", "AES-256-CBC takes a 32-byte key and a 16-byte IV");
  }
  const auto& module = Module();
  if (!module) return std::unexpected(module.error());
  std::string plain(ciphertext.size(), '\0');
  std::size_t size = 0;
  if (module->aes256CbcDecrypt(reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data()), ciphertext.data(),
                               ciphertext.size(), plain.data(), &size) != 0) {
    return platform::Fail("DecryptError",
                          "the ciphertext is no whole number of AES blocks, or its padding does "
                          "not check");
  }
  plain.resize(size);
  return plain;
}

}  // namespace https
