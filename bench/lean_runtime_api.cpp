#include "bench/lean_runtime_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "tests/support/loopback_http.h"

namespace bench {
namespace {

constexpr std::string_view kInvocationPath = "/2018-06-01/runtime/invocation/";
constexpr std::size_t kMaxRequestBytes = 1 << 20;

bool SendAll(int fd, std::string_view first, std::string_view second = {}) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  int count = second.empty() ? 1 : 2;
  iovec* next = parts;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

// The head of GET next's reply for invocation `index`, as the service sends it.
std::string InvocationHead(int index, std::size_t payloadBytes, bool distinctTraceId) {
  char head[512];
  int length = std::snprintf(
      head, sizeof head,
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Lambda-Runtime-Aws-Request-Id: 8476a536-e9f4-11e8-9739-%012d\r\n"
      "Lambda-Runtime-Deadline-Ms: 4102444800000\r\n"
      "Lambda-Runtime-Invoked-Function-Arn: "
      "arn:aws:lambda:us-east-1:123456789012:function:bench\r\n"
      "Lambda-Runtime-Trace-Id: Root=1-5759e988-bd862e3fe1be%012d;Parent=53995c3f42cd8ad8;"
      "Sampled=1\r\n"
      "Content-Length: %zu\r\n\r\n",
      index, distinctTraceId ? index : 0, payloadBytes);
  return std::string(head, static_cast<std::size_t>(length));
}

constexpr std::string_view kEnded =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
    "Content-Length: 57\r\n\r\n"
    R"({"errorMessage":"no more invocations","errorType":"End"})"
    "\n";
constexpr std::string_view kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
    R"({"status":"OK"})";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The Content-Length of a request head; 0 when there is none.
std::size_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (head.size() - at < kName.size() ||
        ::strncasecmp(head.data() + at, kName.data(), kName.size()) != 0) {
      continue;
    }
    std::string_view value = head.substr(at + kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
  }
  return 0;
}

}  // namespace

LeanRuntimeApi::LeanRuntimeApi(ApiScript script) : script_(std::move(script)) {
  const testsupport::Listener listener = testsupport::ListenOnLoopback(16);
  listenFd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { AcceptLoop(); });
}

LeanRuntimeApi::~LeanRuntimeApi() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  {
    std::lock_guard lock(currentMutex_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);  // wakes recv()
  }
  thread_.join();
  ::close(listenFd_);
}

std::string LeanRuntimeApi::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void LeanRuntimeApi::SetCurrent(int fd) {
  std::lock_guard lock(currentMutex_);
  if (fd < 0 && current_ >= 0) ::close(current_);
  current_ = fd;
}

void LeanRuntimeApi::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetCurrent(fd);
    if (!stopping_) Serve(fd);
    SetCurrent(-1);
  }
}

void LeanRuntimeApi::Serve(int fd) {
  std::string input;
  char chunk[65536];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = input.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || input.size() > kMaxRequestBytes) return;
      input.append(chunk, static_cast<std::size_t>(got));
    }
    Clock::time_point at = Clock::now();
    std::string_view head(input.data(), headEnd);
    std::size_t bodyBytes = ContentLength(head);
    while (input.size() < headEnd + 4 + bodyBytes) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      input.append(chunk, static_cast<std::size_t>(got));
    }
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::size_t space = line.find(' ');
    std::string method(line.substr(0, space));
    std::string target(line.substr(space + 1, line.rfind(' ') - space - 1));
    std::string body = input.substr(headEnd + 4, bodyBytes);
    input.erase(0, headEnd + 4 + bodyBytes);
    if (!Answer(fd, method, target, body, at)) return;
  }
}

bool LeanRuntimeApi::Answer(int fd, const std::string& method, const std::string& target,
                            const std::string& body, Clock::time_point at) {
  std::string_view path = target;
  if (!path.starts_with(kInvocationPath)) return SendAll(fd, kNotFound);
  path.remove_prefix(kInvocationPath.size());
  if (method == "GET" && path == "next") {
    int index = nexts_++;
    if (script_.observe) script_.observe(ApiCall::Next, index, at);
    if (index >= script_.invocations) return SendAll(fd, kEnded);
    std::string made;
    if (script_.payloadAt) made = script_.payloadAt(index);
    const std::string& payload = script_.payloadAt ? made : script_.payload;
    return SendAll(fd, InvocationHead(index, payload.size(), script_.distinctTraceIds), payload);
  }
  if (method == "POST" && path.ends_with("/response")) {
    int index = responses_++;
    const bool expected = script_.responsePrefix == "null"
                              ? body == "null"
                              : body.starts_with(script_.responsePrefix);
    if (!expected) ++otherOutcomes_;
    if (script_.observe) script_.observe(ApiCall::Response, index, at);
    return SendAll(fd, kAccepted);
  }
  if (method == "POST" && path.ends_with("/error")) {
    int index = errors_++;
    ++otherOutcomes_;
    if (script_.observe) script_.observe(ApiCall::Error, index, at);
    return SendAll(fd, kAccepted);
  }
  return SendAll(fd, kNotFound);
}

}  // namespace bench
