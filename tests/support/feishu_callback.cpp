#include "tests/support/feishu_callback.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "platform/json/writer.h"
#include "tests/support/sigv4_check.h"

namespace testsupport {
namespace {

std::string Base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

}  // namespace

std::string EncryptedCallbackBody(std::string_view plain, std::string_view encryptKey) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(encryptKey.data()), encryptKey.size(), key);
  std::string out(16 + plain.size() + 16, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, 16) != 1) throw std::runtime_error("no random IV");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  int written = 0;
  int last = 0;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, bytes) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes + 16, &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes + 16 + written, &last) != 1) {
    throw std::runtime_error("AES-256-CBC failed");
  }
  out.resize(16 + static_cast<std::size_t>(written + last));
  return R"({"encrypt":")" + Base64(out) + R"("})";
}

std::string CallbackSignature(std::string_view timestamp, std::string_view nonce,
                              std::string_view encryptKey, std::string_view body) {
  return Sha256Hex(std::string(timestamp) + std::string(nonce) + std::string(encryptKey) +
                   std::string(body));
}

std::map<std::string, std::string> SignedHeaders(std::string_view body, std::string_view encryptKey,
                                                 std::string_view timestamp,
                                                 std::string_view nonce) {
  return {{"x-lark-request-timestamp", std::string(timestamp)},
          {"x-lark-request-nonce", std::string(nonce)},
          {"x-lark-signature", CallbackSignature(timestamp, nonce, encryptKey, body)}};
}

std::string FunctionUrlEvent(const UrlRequest& request) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("version");
  writer.String("2.0");
  writer.Key("routeKey");
  writer.String("$default");
  writer.Key("rawPath");
  writer.String("/");
  writer.Key("rawQueryString");
  writer.String("");
  writer.Key("headers");
  writer.BeginObject();
  writer.Key("content-type");
  writer.String("application/json; charset=utf-8");
  writer.Key("host");
  writer.String("a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6.lambda-url.us-east-1.on.aws");
  writer.Key("user-agent");
  writer.String("Go-http-client/1.1");
  for (const auto& [name, value] : request.headers) {
    writer.Key(name);
    writer.String(value);
  }
  writer.EndObject();
  writer.Key("requestContext");
  writer.BeginObject();
  writer.Key("accountId");
  writer.String("anonymous");
  writer.Key("apiId");
  writer.String("a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6");
  writer.Key("domainName");
  writer.String("a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6.lambda-url.us-east-1.on.aws");
  writer.Key("http");
  writer.BeginObject();
  writer.Key("method");
  writer.String(request.method);
  writer.Key("path");
  writer.String("/");
  writer.Key("protocol");
  writer.String("HTTP/1.1");
  writer.Key("sourceIp");
  writer.String("203.0.113.7");
  writer.Key("userAgent");
  writer.String("Go-http-client/1.1");
  writer.EndObject();
  writer.Key("requestId");
  writer.String("c0ffee00-1234-4bcd-9876-0123456789ab");
  writer.Key("routeKey");
  writer.String("$default");
  writer.Key("stage");
  writer.String("$default");
  writer.Key("timeEpoch");
  writer.Integer(1767225600000);
  writer.EndObject();
  writer.Key("body");
  writer.String(request.base64 ? Base64(request.body) : request.body);
  writer.Key("isBase64Encoded");
  writer.Bool(request.base64);
  writer.EndObject();
  return writer.Take();
}

}  // namespace testsupport
