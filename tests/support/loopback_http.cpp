#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

constexpr int kPollMs = 50;  // how quickly the accept loop notices Stop

std::runtime_error SystemFault(std::string_view what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Splits off the text up to `separator` (excluded) and advances past it.
std::optional<std::string_view> TakeUntil(std::string_view& text, std::string_view separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto taken = text.substr(0, at);
  text.remove_prefix(at + separator.size());
  return taken;
}

// OpenSSL writes to its socket with write(), which raises SIGPIPE when the
// client has gone (as it does when it rejects the certificate). Blocked in
// the serving thread only, the signal leaves the test process alone and the
// write fails with EPIPE instead.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<RequestHead> ParseRequestHead(std::string_view head) {
  std::string rest(head);
  rest += "\r\n";  // every line, the last one too, now ends in CRLF
  std::string_view text = rest;
  const auto requestLine = TakeUntil(text, "\r\n");
  std::string_view line = *requestLine;
  const auto method = TakeUntil(line, " ");
  const auto target = TakeUntil(line, " ");
  if (!method || !target || !line.starts_with("HTTP/1.")) return std::nullopt;
  RequestHead parsed{std::string(*method), std::string(*target), std::string(line), {}};
  while (const auto field = TakeUntil(text, "\r\n")) {
    const auto colon = field->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parsed.headers.push_back(
        Header{std::string(field->substr(0, colon)), std::string(Trim(field->substr(colon + 1)))});
  }
  return parsed;
}

std::optional<std::string_view> FindHeader(const std::vector<Header>& headers,
                                           std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ArrangeReset(int fd) {
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

Listener ListenOnLoopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemFault("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const auto fault = SystemFault("listen on 127.0.0.1");
    ::close(fd);
    throw fault;
  }
  return {fd, ntohs(address.sin_port)};
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve, int maxConnections)
    : serve_(std::move(serve)), maxConnections_(maxConnections) {
  const Listener listener = ListenOnLoopback(64);
  listenFd_ = listener.fd;
  port_ = listener.port;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  Stop();
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd ready{.fd = listenFd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    SetNoDelay(fd);
    Start(fd);
  }
}

void LoopbackServer::Start(int fd) {
  std::lock_guard lock(mutex_);
  ReapFinished();
  if (static_cast<int>(connections_.size()) >= maxConnections_) {
    ::close(fd);
    return;
  }
  auto& connection = connections_.emplace_back();
  connection.fd = fd;
  connection.thread = std::thread([this, &connection] {
    BlockSigpipe();
    serve_(connection.fd);
    // Closed at once, not when reaped: a reset or a close is what the
    // client must see next.
    std::lock_guard lock(mutex_);
    ::close(connection.fd);
    connection.fd = -1;
    connection.done.store(true);
  });
}

void LoopbackServer::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = connections_.erase(it);
  }
}

void LoopbackServer::Stop() {
  if (stopping_.exchange(true)) return;
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  // Nothing adds connections any more; the threads take the lock to close.
  for (auto& connection : connections_) connection.thread.join();
  connections_.clear();
}

}  // namespace testsupport
