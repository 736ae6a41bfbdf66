#include "tests/support/fake_runtime_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "tests/support/loopback_http.h"

namespace testsupport {
namespace {

constexpr std::string_view kInvocationPath = "/2018-06-01/runtime/invocation/";
constexpr size_t kMaxHead = 1 << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      plain.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      plain.push_back(text[i]);
    }
  }
  return plain;
}

// Which Runtime API operation a request is, and for the POSTs the request ID.
void Classify(RecordedRequest& request) {
  std::string_view target = request.target;
  if (!target.starts_with(kInvocationPath)) return;
  target.remove_prefix(kInvocationPath.size());
  if (request.method == "GET" && target == "next") {
    request.operation = Operation::Next;
    return;
  }
  size_t slash = target.rfind('/');
  if (request.method != "POST" || slash == std::string_view::npos) return;
  std::string_view action = target.substr(slash + 1);
  if (action == "response" || action == "error") {
    request.operation = action == "response" ? Operation::Response : Operation::Error;
    request.requestId = Unescape(target.substr(0, slash));
  }
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Trickle(int fd, std::string_view bytes) {
  for (char c : bytes) {
    if (!SendAll(fd, std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A whole reply: status line, `headers` (each ending in CRLF), framing, body.
std::string Reply(int status, const std::string& headers, std::string_view body, bool chunked) {
  std::string wire =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  wire += headers;
  if (chunked) {
    wire += "Transfer-Encoding: chunked\r\n\r\n";
    // Two chunks, so a reader has to join them.
    size_t half = body.size() / 2;
    for (std::string_view part : {body.substr(0, half), body.substr(half)}) {
      if (part.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      wire.append(size).append(part).append("\r\n");
    }
    wire += "0\r\n\r\n";
  } else {
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    wire.append(body);
  }
  return wire;
}

std::string NextHeaders(const QueuedInvocation& invocation) {
  std::string headers = "Content-Type: application/json\r\n";
  auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) headers.append(name).append(": ").append(*value).append("\r\n");
  };
  add("Lambda-Runtime-Aws-Request-Id", invocation.requestId);
  std::optional<std::string> deadlineMs = invocation.deadlineMs;
  if (invocation.timeout) {
    // As Lambda counts it: the function's timeout from the hand-out.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    deadlineMs = std::to_string((now + *invocation.timeout).count());
  }
  add("Lambda-Runtime-Deadline-Ms", deadlineMs);
  add("Lambda-Runtime-Invoked-Function-Arn", invocation.functionArn);
  add("Lambda-Runtime-Trace-Id", invocation.traceId);
  add("Lambda-Runtime-Client-Context", invocation.clientContext);
  add("Lambda-Runtime-Cognito-Identity", invocation.cognitoIdentity);
  for (const auto& [name, value] : invocation.extraHeaders) add(name, value);
  return headers;
}

// A misbehaviour that takes the place of the usual answer: whether the
// connection stays open after it. Nothing for those that only delay or
// reshape the usual answer.
std::optional<bool> ReplaceAnswer(int fd, const ScriptedFault& fault) {
  using Kind = ScriptedFault::Kind;
  switch (fault.kind) {
    case Kind::Status:
      return SendAll(fd,
                     Reply(fault.status, "Content-Type: application/json\r\n", fault.body, false));
    case Kind::CloseBeforeReply:
      return false;
    case Kind::CloseMidHead:
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Ty");
      return false;
    case Kind::Delay:
      std::this_thread::sleep_for(std::min(fault.delay, std::chrono::milliseconds(10000)));
      return std::nullopt;
    case Kind::TruncatedBody:
    case Kind::Trickle:
    case Kind::CloseAfterReply:
      return std::nullopt;  // see SendShaped
  }
  return std::nullopt;
}

bool SendShaped(int fd, const std::string& reply, size_t bodyLength,
                const std::optional<ScriptedFault>& fault) {
  using Kind = ScriptedFault::Kind;
  if (fault && fault->kind == Kind::TruncatedBody) {
    SendAll(fd, std::string_view(reply).substr(0, reply.size() - bodyLength + bodyLength / 2));
    return false;
  }
  if (fault && fault->kind == Kind::Trickle) return Trickle(fd, reply);
  return SendAll(fd, reply) && !(fault && fault->kind == Kind::CloseAfterReply);
}

}  // namespace

struct FakeRuntimeApi::Peer {
  int fd = -1;
  int number = 0;
  bool dropped = false;  // guarded by the server's mutex
  std::string input;     // only the serving thread touches it
};

const std::string* RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

FakeRuntimeApi::FakeRuntimeApi() {
  const Listener listener = ListenOnLoopback(64);
  listenFd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeRuntimeApi::~FakeRuntimeApi() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& peer : peers_) ::shutdown(peer->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  for (std::thread& server : servers_) server.join();
  ::close(listenFd_);
}

std::string FakeRuntimeApi::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeRuntimeApi::Queue(QueuedInvocation invocation) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(invocation));
  }
  changed_.notify_all();
}

void FakeRuntimeApi::EndAfterQueue(EndMode mode) {
  {
    std::lock_guard lock(mutex_);
    endMode_ = mode;
  }
  changed_.notify_all();
}

void FakeRuntimeApi::UseChunkedReplies(bool chunked) {
  std::lock_guard lock(mutex_);
  chunked_ = chunked;
}

void FakeRuntimeApi::Script(Operation operation, ScriptedFault fault) {
  std::lock_guard lock(mutex_);
  faults_[operation].push_back(std::move(fault));
}

void FakeRuntimeApi::DropConnections() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& peer : peers_) {
      peer->dropped = true;
      ::shutdown(peer->fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeRuntimeApi::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeRuntimeApi::Posts() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> posts;
  for (const RecordedRequest& request : requests_) {
    if (request.operation == Operation::Response || request.operation == Operation::Error) {
      posts.push_back(request);
    }
  }
  return posts;
}

int FakeRuntimeApi::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeRuntimeApi::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeRuntimeApi::WaitForPosts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t posts = 0;
    for (const RecordedRequest& request : requests_) {
      posts += request.operation == Operation::Response || request.operation == Operation::Error;
    }
    return posts >= count;
  });
}

void FakeRuntimeApi::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto peer = std::make_shared<Peer>();
    peer->fd = fd;
    peer->number = ++connections_;
    peers_.push_back(peer);
    servers_.emplace_back([this, peer] { Serve(peer); });
    changed_.notify_all();
  }
}

namespace {

// Reads one request (head and Content-Length body); false when the
// connection ends or the request is malformed.
bool ReadRequest(int fd, std::string& input, RecordedRequest& request) {
  auto fill = [&] {
    char buffer[65536];
    ssize_t got;
    do {
      got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) input.append(buffer, static_cast<size_t>(got));
    return got > 0;
  };
  size_t headEnd;
  while ((headEnd = input.find("\r\n\r\n")) == std::string::npos) {
    if (input.size() > kMaxHead || !fill()) return false;
  }
  request.at = std::chrono::steady_clock::now();
  std::string_view head(input.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t firstSpace = requestLine.find(' ');
  size_t secondSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || secondSpace == firstSpace) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  size_t bodyLength = 0;
  while (lineEnd != std::string_view::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line = head.substr(
        lineEnd + 2, next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
    lineEnd = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bodyLength);
      if (error != std::errc() || end != value.data() + value.size()) return false;
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  input.erase(0, headEnd + 4);
  while (input.size() < bodyLength) {
    if (!fill()) return false;
  }
  request.body = input.substr(0, bodyLength);
  input.erase(0, bodyLength);
  Classify(request);
  return true;
}

}  // namespace

void FakeRuntimeApi::Serve(std::shared_ptr<Peer> peer) {
  for (;;) {
    RecordedRequest request;
    if (!ReadRequest(peer->fd, peer->input, request)) break;
    request.connection = peer->number;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    if (!Respond(*peer, request)) break;
  }
  std::lock_guard lock(mutex_);
  std::erase(peers_, peer);
  ::close(peer->fd);
}

std::optional<ScriptedFault> FakeRuntimeApi::TakeFault(Operation operation) {
  std::lock_guard lock(mutex_);
  auto found = faults_.find(operation);
  if (found == faults_.end() || found->second.empty()) return std::nullopt;
  ScriptedFault fault = std::move(found->second.front());
  found->second.pop_front();
  return fault;
}

bool FakeRuntimeApi::Ended(const Peer& peer) const {
  return stopping_ || peer.dropped;
}

bool FakeRuntimeApi::Respond(Peer& peer, const RecordedRequest& request) {
  std::optional<ScriptedFault> fault = TakeFault(request.operation);
  if (fault) {
    if (std::optional<bool> open = ReplaceAnswer(peer.fd, *fault)) return *open;
  }
  switch (request.operation) {
    case Operation::Next:
      return RespondToNext(peer, fault);
    case Operation::Response:
    case Operation::Error:
      return RespondToPost(peer, fault);
    case Operation::Other:
      return SendAll(peer.fd, Reply(404, "", "", false));
  }
  return false;
}

bool FakeRuntimeApi::RespondToNext(Peer& peer, const std::optional<ScriptedFault>& fault) {
  QueuedInvocation invocation;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || endMode_ || Ended(peer); });
    if (Ended(peer)) return false;
    if (queue_.empty()) {
      if (*endMode_ == EndMode::Close) return false;
      lock.unlock();
      SendAll(peer.fd,
              Reply(500, "Content-Type: application/json\r\n",
                    R"({"errorMessage":"no more invocations","errorType":"Ended"})", false));
      return true;
    }
    invocation = std::move(queue_.front());
    queue_.pop_front();
  }
  // Invocations always go out with Content-Length, as the service sends them.
  std::string reply = Reply(200, NextHeaders(invocation), invocation.payload, false);
  return SendShaped(peer.fd, reply, invocation.payload.size(), fault);
}

bool FakeRuntimeApi::RespondToPost(Peer& peer, const std::optional<ScriptedFault>& fault) {
  bool chunked;
  {
    std::lock_guard lock(mutex_);
    chunked = chunked_;
  }
  constexpr std::string_view kBody = R"({"status":"OK"})";
  std::string reply = Reply(202, "Content-Type: application/json\r\n", kBody, chunked);
  // A truncated chunked body would still need its framing counted; cut the
  // Content-Length form, whose body is the reply's tail.
  if (fault && fault->kind == ScriptedFault::Kind::TruncatedBody) {
    reply = Reply(202, "Content-Type: application/json\r\n", kBody, false);
  }
  return SendShaped(peer.fd, reply, kBody.size(), fault);
}

}  // namespace testsupport
