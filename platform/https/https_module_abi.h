// The one entry point between the HTTPS client in the executable and the
// shared module that holds libcurl. Plain C so that no C++ type, allocator
// or exception crosses it: the two sides each link their own C++ runtime.
// The version is in the symbol's name, so an executable and a module from
// different builds fail to load instead of misreading each other.
#pragma once

#include <stddef.h>

extern "C" {

// Reported by the module as the cause when the tenth request was answered
// with one more redirect; the client words it for the failure text.
#define HTTPS_MODULE_TOO_MANY_REDIRECTS "stopped after 10 redirects"

struct HttpsModuleRequest {
  const char* url;          // NUL-terminated, already checked by the client
  const char* contentType;  // NUL-terminated
  const char* body;         // bodySize bytes, any content
  size_t bodySize;
  char* responseBody;  // receives the final body
  size_t responseBodyCapacity;
  long exchangeTimeoutMs;  // bound on the whole exchange, above 0
  // A final body longer than responseBodyCapacity: non-zero, its first
  // bytes are kept and the rest is read and dropped (answerCut); zero, it
  // fails the request (answerTooLarge).
  int keepCutAnswer;
};

struct HttpsModuleOutcome {
  long status;              // the final response's status code; 0 on failure
  size_t responseBodySize;  // bytes of the final body, all in responseBody
  long retryAfterSeconds;   // the final response's Retry-After, in seconds; 0 when none
  int answerTooLarge;       // on failure: non-zero when the body exceeded its capacity
  int answerCut;            // non-zero when the body was cut at its capacity (keepCutAnswer)
  // The status (301, 302, 303) of the redirect that turned the POST into a
  // GET before the final response; 0 when the final response answered a POST.
  long postTurnedIntoGetBy;
  char cause[512];  // on failure: what went wrong, NUL-terminated
};

#define HTTPS_MODULE_POST_SYMBOL "https_module_post_v5"

// One POST with its redirects. Returns 0 and sets `status` and the body
// when a final response arrived, otherwise non-zero with `cause` set.
// Calls are serialised inside the module.
typedef int (*HttpsModulePost)(const HttpsModuleRequest* request, HttpsModuleOutcome* outcome);

#define HTTPS_MODULE_HMAC_SHA256_BASE64_SYMBOL "https_module_hmac_sha256_base64_v1"

// Room for the Base64 text of a 32-byte digest and its NUL.
#define HTTPS_MODULE_BASE64_DIGEST_SIZE 45

// The Base64 (RFC 4648, padded) of the HMAC-SHA256 of `message` under
// `key`, NUL-terminated in `out`. Returns 0, or non-zero when the digest
// could not be made. Keeps no state: callable at any time.
typedef int (*HttpsModuleHmacSha256Base64)(const void* key, size_t keySize, const void* message,
                                           size_t messageSize,
                                           char out[HTTPS_MODULE_BASE64_DIGEST_SIZE]);

#define HTTPS_MODULE_SHA256_SYMBOL "https_module_sha256_v1"

// The SHA-256 digest of `size` bytes at `data`, in `out`. Returns 0, or
// non-zero when it could not be made. Keeps no state.
typedef int (*HttpsModuleSha256)(const void* data, size_t size, unsigned char out[32]);

#define HTTPS_MODULE_AES256_CBC_DECRYPT_SYMBOL "https_module_aes256_cbc_decrypt_v1"

// `size` bytes at `in` (a whole number of 16-byte blocks, at least one)
// decrypted with AES-256 in CBC mode under `key` and `iv`, their PKCS#7
// padding checked and removed: the plain bytes in `out` (room for `size`
// bytes), their count in `outSize`. Returns 0, or non-zero for a length
// that is no whole number of blocks or for a padding that does not check.
// Keeps no state.
typedef int (*HttpsModuleAes256CbcDecrypt)(const unsigned char key[32], const unsigned char iv[16],
                                           const void* in, size_t size, void* out, size_t* outSize);

// The optional parts of a request that carries headers of its own and may
// be signed by libcurl with AWS Signature Version 4 (CURLOPT_AWS_SIGV4).
struct HttpsModuleSigning {
  const char* const* headers;  // headerCount NUL-terminated "Name: value" lines
  size_t headerCount;
  const char* awsSigV4;     // "aws:amz:<region>:<service>"; null: unsigned
  const char* accessKeyId;  // the signing credentials, with awsSigV4
  const char* secretAccessKey;
  const char* method;  // the request's method ("PATCH", say); null: POST
};

#define HTTPS_MODULE_SIGNED_POST_SYMBOL "https_module_signed_post_v4"

// One POST (or a request of another method with a body) with the headers of `signing` besides the
// Content-Type, signed when it says so. No redirect is followed: the first response is final. The
// body is handed to libcurl whole, as its signature covers it, so libcurl may send it again on a
// fresh connection when a reused one dies first: for requests that may be repeated only. Serialised
// with the other calls, on the same handle, proxy and trust store.
typedef int (*HttpsModuleSignedPost)(const HttpsModuleRequest* request,
                                     const HttpsModuleSigning* signing,
                                     HttpsModuleOutcome* outcome);

}  // extern "C"
