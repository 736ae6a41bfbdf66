#include "tests/support/tls_webhook.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace testsupport {
namespace {

// A client that goes silent is dropped after this long, so no server thread
// waits forever.
constexpr timeval kReadTimeout{.tv_sec = 10, .tv_usec = 0};

// Reads an HTTP/1.1 message stream from a TLS connection.
class TlsReader {
 public:
  explicit TlsReader(SSL* ssl) : ssl_(ssl) {}

  // The head of the next request without its final blank line; empty when
  // the client closed the connection or sent too much.
  std::optional<std::string> ReadHead() { return ReadUntil("\r\n\r\n"); }

  std::optional<std::string> ReadBytes(std::size_t count) {
    while (buffer_.size() < count) {
      if (!ReadMore()) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
  }

  std::optional<std::string> ReadLine() { return ReadUntil("\r\n"); }

  // Bytes of the stream already read but not yet consumed.
  bool Buffered() const { return !buffer_.empty(); }

  std::optional<std::string> ReadChunkedBody() {
    std::string body;
    for (;;) {
      const auto sizeLine = ReadLine();
      if (!sizeLine) return std::nullopt;
      std::size_t size = 0;
      const auto [_, error] =
          std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
      if (error != std::errc() || size > kMaxHeadBytes * 16) return std::nullopt;
      if (size == 0) break;
      const auto chunk = ReadBytes(size + 2);  // the chunk and its CRLF
      if (!chunk) return std::nullopt;
      body.append(*chunk, 0, size);
    }
    // Trailer fields, up to the blank line.
    for (auto line = ReadLine(); line && !line->empty(); line = ReadLine()) {
    }
    return body;
  }

 private:
  // The text up to `delimiter`, which is consumed too.
  std::optional<std::string> ReadUntil(std::string_view delimiter) {
    std::size_t end;
    while ((end = buffer_.find(delimiter)) == std::string::npos) {
      if (buffer_.size() > kMaxHeadBytes || !ReadMore()) return std::nullopt;
    }
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end + delimiter.size());
    return text;
  }

  bool ReadMore() {
    char chunk[16 * 1024];
    const int got = SSL_read(ssl_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  SSL* ssl_;
  std::string buffer_;
};

bool WriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> ReadBody(TlsReader& reader, const std::vector<Header>& headers) {
  if (const auto encoding = FindHeader(headers, "Transfer-Encoding");
      encoding && EqualsIgnoringCase(*encoding, "chunked")) {
    return reader.ReadChunkedBody();
  }
  const auto length = FindHeader(headers, "Content-Length");
  if (!length) return std::string();
  std::size_t size = 0;
  const auto [_, error] = std::from_chars(length->data(), length->data() + length->size(), size);
  if (error != std::errc()) return std::nullopt;
  return reader.ReadBytes(size);
}

std::string ResponseHead(const ScriptedResponse& response, std::size_t contentLength) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(ReasonPhrase(response.status)) + "\r\n";
  for (const auto& header : response.headers) head += header.name + ": " + header.value + "\r\n";
  if (!FindHeader(response.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  }
  return head + "\r\n";
}

// Sends `response`; false when the connection must end after it. A faulty
// answer ends it without TLS close_notify, as a broken connection would.
bool Answer(SSL* ssl, int fd, const ScriptedResponse& response) {
  if (response.fault != WebhookFault::kNone) SSL_set_quiet_shutdown(ssl, 1);
  switch (response.fault) {
    case WebhookFault::kResetConnection:
      ArrangeReset(fd);
      return false;
    case WebhookFault::kMalformedStatusLine:
      WriteAll(ssl, "SPLAT 200 not a status line\r\n\r\n");
      return false;
    case WebhookFault::kTruncatedBody: {
      const std::string body = response.body.empty() ? std::string(10, 'x') : response.body;
      WriteAll(ssl, ResponseHead(response, body.size()) + body.substr(0, body.size() / 2));
      return false;
    }
    case WebhookFault::kNone:
      return WriteAll(ssl, ResponseHead(response, response.body.size()) + response.body);
  }
  return false;
}

}  // namespace

TlsWebhook::TlsWebhook(const ServerIdentity& identity, int maxConnections)
    : context_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
  defaultResponse_.body = "{}";
  if (!context_ ||
      SSL_CTX_use_certificate_chain_file(context_.get(), identity.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_.get(), identity.keyFile.c_str(), SSL_FILETYPE_PEM) !=
          1) {
    throw std::runtime_error("TlsWebhook: cannot load " + identity.certFile);
  }
  SSL_CTX_set_alpn_select_cb(context_.get(), &TlsWebhook::SelectAlpn, this);
  server_ = std::make_unique<LoopbackServer>([this](int fd) { Serve(fd); }, maxConnections);
}

TlsWebhook::~TlsWebhook() {
  Stop();
}

void TlsWebhook::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->Stop();
}

void TlsWebhook::SetScript(std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(mutex_);
  script_.assign(std::make_move_iterator(responses.begin()),
                 std::make_move_iterator(responses.end()));
}

void TlsWebhook::SetDefaultResponse(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  defaultResponse_ = std::move(response);
}

std::vector<WebhookRequest> TlsWebhook::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TlsHandshake> TlsWebhook::Handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

void TlsWebhook::ClearRecords() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  handshakes_.clear();
}

int TlsWebhook::SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                           const unsigned char* in, unsigned inLength, void*) {
  auto* handshake = static_cast<TlsHandshake*>(SSL_get_app_data(ssl));
  for (unsigned at = 0; at < inLength && at + 1 + in[at] <= inLength; at += 1 + in[at]) {
    handshake->offeredAlpn.emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
    if (handshake->offeredAlpn.back() == "http/1.1") {
      *out = in + at + 1;
      *outLength = in[at];
      handshake->selectedAlpn = "http/1.1";
    }
  }
  return handshake->selectedAlpn.empty() ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_OK;
}

void TlsWebhook::Serve(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), &SSL_free);
  TlsHandshake handshake;
  SSL_set_app_data(ssl.get(), &handshake);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
    handshake.serverName = name;
  }
  int connection;
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(handshake);
    connection = ++connectionNumbers_;
  }
  ServeRequests(ssl.get(), connection);
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

void TlsWebhook::ServeRequests(SSL* ssl, int connection) {
  TlsReader reader(ssl);
  for (bool first = true;; first = false) {
    if (!first && !AwaitsRequest(ssl, reader.Buffered())) return;
    const auto head = reader.ReadHead();
    if (!head) return;
    auto parsed = ParseRequestHead(*head);
    if (!parsed) return;
    auto body = ReadBody(reader, parsed->headers);
    if (!body) return;
    const bool close = FindHeader(parsed->headers, "Connection")
                           .transform([](auto value) { return EqualsIgnoringCase(value, "close"); })
                           .value_or(false);
    ScriptedResponse response;
    {
      std::lock_guard lock(mutex_);
      WebhookRequest request{
          std::move(parsed->method),       std::move(parsed->target), std::move(parsed->version),
          std::move(parsed->headers),      std::move(*body),          connection,
          std::chrono::steady_clock::now()};
      response = NextResponse(request);
      requests_.push_back(std::move(request));
    }
    if (!Pause(response.delay)) return;
    if (!Answer(ssl, SSL_get_fd(ssl), response) || close) return;
  }
}

ScriptedResponse TlsWebhook::NextResponse(WebhookRequest& request) {
  if (!script_.empty()) {
    ScriptedResponse next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  if (!rateLimits_.empty()) {
    if (!Admits(request.at)) {
      request.refusedForRate = true;
      return rateRefusal_;
    }
    admitted_.push_back(request.at);
  }
  return responder_ ? responder_(request) : defaultResponse_;
}

bool TlsWebhook::Admits(std::chrono::steady_clock::time_point at) const {
  for (const RateLimit& limit : rateLimits_) {
    const auto inWindow = std::count_if(admitted_.begin(), admitted_.end(),
                                        [&](auto admitted) { return admitted > at - limit.span; });
    if (inWindow >= limit.count) return false;
  }
  return true;
}

void TlsWebhook::SetResponder(std::function<ScriptedResponse(const WebhookRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void TlsWebhook::SetRateLimits(std::vector<RateLimit> limits, ScriptedResponse refusal) {
  std::lock_guard lock(mutex_);
  rateLimits_ = std::move(limits);
  rateRefusal_ = std::move(refusal);
}

void TlsWebhook::SetIdleTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  idleTimeout_ = timeout;
}

bool TlsWebhook::AwaitsRequest(SSL* ssl, bool buffered) const {
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mutex_);
    timeout = idleTimeout_;
  }
  if (timeout.count() <= 0 || buffered || SSL_pending(ssl) > 0) return true;
  pollfd ready{.fd = SSL_get_fd(ssl), .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
}

bool TlsWebhook::Pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

}  // namespace testsupport
