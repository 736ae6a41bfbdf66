// A local HTTPS server standing in for the chat webhook: HTTP/1.1 over TLS
// on 127.0.0.1 at an ephemeral port, with keep-alive. It records every
// request exactly as received and answers from a script, so tests can check
// what a client sends and how it reacts to each kind of answer.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace testsupport {

struct WebhookRequest {
  std::string method;
  std::string target;
  std::string version;                         // "HTTP/1.1"
  std::vector<Header> headers;                 // every field, in the order received
  std::string body;                            // the bytes after the head (de-chunked if chunked)
  int connection = 0;                          // 1 for the first connection accepted, and so on
  std::chrono::steady_clock::time_point at{};  // when it had fully arrived
  bool refusedForRate = false;                 // refused by the rate limits (SetRateLimits)
};

// At most `count` admitted requests in any `span`, as a chat bot allows.
struct RateLimit {
  int count = 0;
  std::chrono::milliseconds span{0};
};

// What the client said in one TLS handshake.
struct TlsHandshake {
  std::string serverName;                // SNI, empty when none was sent
  std::vector<std::string> offeredAlpn;  // in the client's order
  std::string selectedAlpn;              // "http/1.1" when offered, else empty
};

enum class WebhookFault {
  kNone,
  kResetConnection,      // read the request, then reset the TCP connection
  kMalformedStatusLine,  // answer with a line that is not an HTTP status line
  kTruncatedBody,        // send the head and half the body, then close
};

struct ScriptedResponse {
  int status = 200;
  std::vector<Header> headers{};       // sent after the status line (Location, ...)
  std::string body{};                  // Content-Length is added unless given in headers
  std::chrono::milliseconds delay{0};  // wait before answering (cut short by Stop)
  WebhookFault fault = WebhookFault::kNone;
};

class TlsWebhook {
 public:
  // Starts serving with the server certificate `identity`. Throws
  // std::runtime_error when the certificate or key cannot be loaded.
  explicit TlsWebhook(const ServerIdentity& identity, int maxConnections = 8);
  ~TlsWebhook();
  TlsWebhook(const TlsWebhook&) = delete;
  TlsWebhook& operator=(const TlsWebhook&) = delete;

  std::uint16_t Port() const { return server_->Port(); }

  // Answers for the next requests, in order, replacing any left over.
  void SetScript(std::vector<ScriptedResponse> responses);
  // The answer once the script has run out (initially 200 with "{}").
  void SetDefaultResponse(ScriptedResponse response);
  // Once the script has run out, a request that one of `limits` does not
  // admit (counting the requests admitted before it) gets `refusal`
  // instead of the default answer.
  void SetRateLimits(std::vector<RateLimit> limits, ScriptedResponse refusal);
  // Once the script has run out, each request that the rate limits admit
  // is answered by `responder` (called under the server's lock) instead of
  // the default answer: for a fake service that answers by what is asked.
  void SetResponder(std::function<ScriptedResponse(const WebhookRequest&)> responder);
  // A connection that carries no request for this long after an answer is
  // closed (TLS close_notify, then FIN), as a server's keep-alive timeout
  // closes it. Zero (initially): kept open until the client closes it.
  void SetIdleTimeout(std::chrono::milliseconds timeout);

  std::vector<WebhookRequest> Requests() const;
  std::vector<TlsHandshake> Handshakes() const;  // completed handshakes
  int Connections() const { return server_->AcceptedConnections(); }
  // Forgets recorded requests and handshakes (not the connection count).
  void ClearRecords();

  // Closes all connections and joins every thread. Idempotent.
  void Stop();

 private:
  void Serve(int fd);
  void ServeRequests(SSL* ssl, int connection);
  ScriptedResponse NextResponse(WebhookRequest& request);       // requires mutex_
  bool Admits(std::chrono::steady_clock::time_point at) const;  // requires mutex_
  bool Pause(std::chrono::milliseconds delay);                  // false when stopped meanwhile
  bool AwaitsRequest(SSL* ssl, bool buffered) const;            // false once idle too long
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                        const unsigned char* in, unsigned inLength, void* self);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::deque<ScriptedResponse> script_;
  ScriptedResponse defaultResponse_;
  std::function<ScriptedResponse(const WebhookRequest&)> responder_;
  std::vector<RateLimit> rateLimits_;
  ScriptedResponse rateRefusal_;
  std::chrono::milliseconds idleTimeout_{0};
  std::vector<std::chrono::steady_clock::time_point> admitted_;
  std::vector<WebhookRequest> requests_;
  std::vector<TlsHandshake> handshakes_;
  int connectionNumbers_ = 0;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use the members above
};

}  // namespace testsupport
