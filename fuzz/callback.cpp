// The callback path's readers of what anyone on the internet may send to
// the function's URL, on arbitrary bytes. The first byte chooses the
// reader (modulo 4), the rest is its input:
//  0  the function URL's event (Lambda's payload format 2.0, whose
//     headers and body are the sender's), decoded and then verified with
//     keys the input does not know;
//  1  the decrypted callback of a signed request, read with the
//     Verification Token; 2 the same, unsigned;
//  3  a button's value, as a card action carries it back.
//
// Properties: no request is verified by keys it was not made with (nor
// without the module that makes digests, as in this build); no unsigned
// callback is a card action; a callback read as verified carries the
// token; no button's value is taken without its MAC; every refusal is 400,
// 401 or 500, its words printable ASCII that show nothing of the request
// beyond its form; decoded header names are in lower case and found by
// any case.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/CardActions.h"
#include "lib/FeishuCallback.h"
#include "platform/json/reader.h"
#include "platform/lambda/function_url.h"

namespace {

using fuzzing::Require;

constexpr std::string_view kToken = "fuzz-verification-token";
const CallbackKeys kKeys{.encryptKey = "fuzz-encrypt-key",
                         .verificationToken = std::string(kToken),
                         .appId = "cli_fuzz",
                         .appSecret = "fuzz-app-secret"};
// 2026-01-01T00:00:00Z: inputs may carry timestamps about it.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'767'225'600)};

void CheckRefusal(const CallbackRefusal& refusal) {
  Require(refusal.status == 400 || refusal.status == 401 || refusal.status == 500,
          "a refusal is 400, 401 or 500", std::to_string(refusal.status));
  Require(!refusal.why.empty() && refusal.why.size() < 200, "a refusal says why, briefly",
          refusal.why);
  for (const char c : refusal.why) {
    Require(c >= ' ' && c <= '~', "a refusal's words are printable ASCII", refusal.why);
  }
}

void CheckHeaders(const lambda::FunctionUrlRequest& request) {
  for (const auto& [name, value] : request.headers) {
    std::string upper;
    for (const char c : name) {
      Require(!(c >= 'A' && c <= 'Z'), "decoded header names are in lower case", name);
      upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    const auto found = lambda::FindHeader(request, upper);
    Require(found.has_value() && *found == value, "a header is found by any case", name);
  }
}

void ReadEvent(std::string_view text) {
  auto document = json::ParseObject(text);
  if (!document) return;
  const json::Cursor payload{&*document, 0};
  if (!lambda::IsFunctionUrlRequest(payload)) return;
  auto request = lambda::DecodeFunctionUrlRequest(payload);
  if (!request) return;
  CheckHeaders(*request);
  SeenNonces seen;
  const auto verified = VerifyCallback(*request, kKeys, kNow, seen);
  Require(!verified, "no request is verified by keys it was not made with", text);
  CheckRefusal(verified.error());
  Require(seen.expiresAt.empty(), "a refused request takes no nonce", text);
}

void ReadDecrypted(std::string_view plain, bool isSigned) {
  const auto callback = ReadDecryptedCallback(std::string(plain), kToken, isSigned);
  if (!callback) {
    CheckRefusal(callback.error());
    return;
  }
  Require(plain.find(kToken) != std::string_view::npos, "a verified callback carries the token",
          plain);
  Require(isSigned || callback->kind == VerifiedCallback::Kind::Challenge,
          "an unsigned callback is no card action", plain);
}

void ReadValue(std::string_view text) {
  auto document = json::ParseObject(text);
  if (!document) return;
  const auto offered = CheckOffered(json::Cursor{&*document, 0}, kKeys.appSecret);
  Require(!offered, "no value is taken without its MAC", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzzing::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      ReadEvent(input);
      break;
    case 1:
      ReadDecrypted(input, true);
      break;
    case 2:
      ReadDecrypted(input, false);
      break;
    default:
      ReadValue(input);
      break;
  }
  return 0;
}
