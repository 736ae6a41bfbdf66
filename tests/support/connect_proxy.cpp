#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace testsupport {
namespace {

constexpr timeval kReadTimeout{.tv_sec = 10, .tv_usec = 0};
constexpr int kPollMs = 50;  // how quickly a tunnel notices Stop

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads up to the end of the request head. `head` gets the head without its
// blank line, `rest` whatever came after it.
bool ReceiveHead(int fd, std::string& head, std::string& rest) {
  std::string buffer;
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadBytes) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  head = buffer.substr(0, end);
  rest = buffer.substr(end + 4);
  return true;
}

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  SetNoDelay(fd);
  return fd;
}

// Moves what is readable on `from` to `to`; false at end of stream or error.
bool Forward(int from, int to) {
  char chunk[16 * 1024];
  const ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
  return got > 0 && SendAll(to, std::string_view(chunk, static_cast<std::size_t>(got)));
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t targetPort, int maxTunnels)
    : targetPort_(targetPort),
      server_(std::make_unique<LoopbackServer>([this](int fd) { Serve(fd); }, maxTunnels)) {}

ConnectProxy::~ConnectProxy() {
  Stop();
}

void ConnectProxy::Stop() {
  server_->Stop();
}

std::string ConnectProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

std::vector<ProxyRequest> ConnectProxy::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::Route(std::string host, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  routes_[std::move(host)] = port;
}

void ConnectProxy::ClearRecords() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ConnectProxy::Serve(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
  std::string head;
  std::string rest;
  if (!ReceiveHead(fd, head, rest)) return;
  const auto parsed = ParseRequestHead(head);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(ProxyRequest{head.substr(0, head.find("\r\n")),
                                     parsed ? parsed->headers : std::vector<Header>{}});
  }
  if (!parsed || parsed->method != "CONNECT") {
    SendAll(fd,
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
    return;
  }
  std::uint16_t port = targetPort_;
  {
    // "CONNECT host:port HTTP/1.1": the host is the target up to its last ':'.
    const std::string host = parsed->target.substr(0, parsed->target.rfind(':'));
    std::lock_guard lock(mutex_);
    if (auto route = routes_.find(host); route != routes_.end()) port = route->second;
  }
  const int upstream = ConnectLoopback(port);
  if (upstream < 0) {
    SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(upstream, rest)) {
    Relay(fd, upstream);
  }
  ::close(upstream);
}

void ConnectProxy::Relay(int client, int upstream) const {
  pollfd ends[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                    {.fd = upstream, .events = POLLIN, .revents = 0}};
  while (!stopping_.load()) {
    if (::poll(ends, 2, kPollMs) <= 0) continue;
    if (ends[0].revents != 0 && !Forward(client, upstream)) return;
    if (ends[1].revents != 0 && !Forward(upstream, client)) return;
  }
}

void UseProxyInThisProcess(const ConnectProxy& proxy, const std::string& caFile) {
  ::setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  for (const char* name : {"https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
}

}  // namespace testsupport
