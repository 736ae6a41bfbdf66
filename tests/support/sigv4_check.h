// An independent check of AWS Signature Version 4 on a recorded request,
// written from AWS's description of the algorithm with OpenSSL's digests:
// what a local stand-in for an AWS service uses to refuse what the real
// one would refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/tls_webhook.h"

namespace testsupport {

struct AwsCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none may be sent
};

// What is wrong with the request's signature for `service` in `region`, or
// nullopt when the service would accept it: the Authorization header names
// the credentials and the scope of the request's X-Amz-Date, signs at least
// host, x-amz-date, content-type, every x-amz-* header sent and the session
// token (which must be the expected one, or absent when none is expected),
// and carries the signature recomputed here over method, path, query,
// those headers and the body.
std::optional<std::string> Sigv4Problem(const WebhookRequest& request,
                                        const AwsCredentials& credentials, std::string_view region,
                                        std::string_view service);

// The lowercase hex of the HMAC-SHA256 signature for a string to sign, by
// the key derivation of Signature Version 4 (exposed for its own test
// against AWS's published example).
std::string Sigv4Signature(std::string_view secretAccessKey, std::string_view date,
                           std::string_view region, std::string_view service,
                           std::string_view stringToSign);
std::string Sha256Hex(std::string_view bytes);

}  // namespace testsupport
