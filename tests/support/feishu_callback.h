// Callbacks of the Feishu open platform made in the test, the way its
// callback security describes them, with OpenSSL and independently of the
// function: the callback's JSON encrypted with AES-256-CBC under the
// SHA-256 of the Encrypt Key (a random IV before the ciphertext, the whole
// in Base64, in {"encrypt":"…"}), signed with X-Lark-Signature, the hex
// SHA-256 of timestamp, nonce, Encrypt Key and body; and the function URL
// event (payload format 2.0) that Lambda hands the function for the POST.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace testsupport {

// {"encrypt":"<Base64 of IV and ciphertext>"} of `plain` under `encryptKey`.
std::string EncryptedCallbackBody(std::string_view plain, std::string_view encryptKey);

// The X-Lark-Signature of `body` sent at `timestamp` with `nonce`.
std::string CallbackSignature(std::string_view timestamp, std::string_view nonce,
                              std::string_view encryptKey, std::string_view body);

// The three signature headers of `body`, in lower case as a function URL
// passes header names on.
std::map<std::string, std::string> SignedHeaders(std::string_view body, std::string_view encryptKey,
                                                 std::string_view timestamp,
                                                 std::string_view nonce);

struct UrlRequest {
  std::string method = "POST";
  std::map<std::string, std::string> headers;
  std::string body;
  bool base64 = false;  // the body sent as Base64, with isBase64Encoded
};

// The function URL event of `request`, as Lambda's payload format 2.0 has it.
std::string FunctionUrlEvent(const UrlRequest& request);

}  // namespace testsupport
