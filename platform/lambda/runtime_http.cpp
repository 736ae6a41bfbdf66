#include "platform/lambda/runtime_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace lambda::http {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

constexpr size_t kMaxHeadBytes = 1 << 20;  // far above any Runtime API reply head
constexpr size_t kReadChunk = size_t{64} * 1024;

std::unexpected<platform::Error> TransportError(std::string message) {
  return Fail("TransportError", std::move(message));
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether the comma-separated header value lists `token` (case ignored).
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoringCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

template <class Predicate>
bool All(std::string_view text, Predicate predicate) {
  for (char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

// ---- connecting ----

void Disconnect(Connection& connection) {
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
  connection.input.clear();
  connection.consumed = 0;
  connection.used = false;
  connection.bodyPending = false;
}

// Nagle's algorithm would hold back a small request behind the previous
// reply's acknowledgement: every exchange here is one small write.
int OpenSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

Result<int> ConnectTo(const sockaddr* address, socklen_t length, const Endpoint& endpoint) {
  int fd = OpenSocket(address->sa_family);
  if (fd < 0) return TransportError("socket: " + ErrnoText(errno));
  int result;
  do {
    result = ::connect(fd, address, length);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return fd;
  int error = errno;
  ::close(fd);
  return TransportError("connect to " + endpoint.authority + ": " + ErrnoText(error));
}

// A numeric address needs no resolver: the resolver would load name-service
// modules, which is start-up time the usual loopback endpoint never needs.
bool NumericAddress(const Endpoint& endpoint, sockaddr_storage& storage, socklen_t& length) {
  uint16_t port = static_cast<uint16_t>(std::stoul(endpoint.port));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Result<int> ConnectByName(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
  if (status != 0) {
    return TransportError("lookup " + endpoint.host + ": " + ::gai_strerror(status));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Result<int> fd = TransportError("lookup " + endpoint.host + ": no address");
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    fd = ConnectTo(entry->ai_addr, entry->ai_addrlen, endpoint);
    if (fd) break;
  }
  return fd;
}

Status Connect(Connection& connection) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  Result<int> fd =
      NumericAddress(connection.endpoint, storage, length)
          ? ConnectTo(reinterpret_cast<sockaddr*>(&storage), length, connection.endpoint)
          : ConnectByName(connection.endpoint);
  if (!fd) return std::unexpected(fd.error());
  connection.fd = *fd;
  return {};
}

// An idle kept-alive connection has nothing to read; if it is readable, the
// peer has closed it (or sent something unasked), and it cannot carry a request.
bool IsStale(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

// ---- sending ----

std::string Serialize(const Request& request, std::string_view authority) {
  std::string wire;
  wire.reserve(256 + request.body.size());
  wire.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
  wire.append("Host: ").append(authority).append("\r\n");
  wire.append("User-Agent: ").append(request.userAgent).append("\r\n");
  if (!request.contentType.empty()) {
    wire.append("Content-Type: ").append(request.contentType).append("\r\n");
    wire.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  wire.append("\r\n").append(request.body);
  return wire;
}

Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return TransportError("write: " + ErrnoText(errno));
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

// ---- receiving ----

std::string_view Unread(const Connection& connection) {
  return std::string_view(connection.input).substr(connection.consumed);
}

// Receives more bytes; false at the end of the stream.
Result<bool> Fill(Connection& connection) {
  if (connection.consumed > 0 && connection.consumed == connection.input.size()) {
    connection.input.clear();
    connection.consumed = 0;
  }
  const size_t before = connection.input.size();
  ssize_t got = 0;
  // Grows the buffer without first zeroing the bytes that recv overwrites.
  connection.input.resize_and_overwrite(before + kReadChunk, [&](char* data, size_t) {
    do {
      got = ::recv(connection.fd, data + before, kReadChunk, 0);
    } while (got < 0 && errno == EINTR);
    return before + static_cast<size_t>(std::max<ssize_t>(got, 0));
  });
  connection.received += static_cast<uint64_t>(std::max<ssize_t>(got, 0));
  if (got < 0) return TransportError("read: " + ErrnoText(errno));
  return got > 0;
}

// The next line (without its line ending), once it has fully arrived.
Result<std::string_view> ReadLine(Connection& connection, size_t limit) {
  for (;;) {
    std::string_view unread = Unread(connection);
    if (size_t end = unread.find('\n'); end != std::string_view::npos) {
      connection.consumed += end + 1;
      std::string_view line = unread.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
    if (unread.size() > limit) return TransportError("reply line too long");
    Result<bool> more = Fill(connection);
    if (!more) return std::unexpected(more.error());
    if (!*more) return TransportError("unexpected EOF");
  }
}

Result<int> ParseStatusLine(std::string_view line, bool& http10) {
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
      !IsDigits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' ')) {
    return TransportError("malformed HTTP status line");
  }
  http10 = line[7] == '0';
  return std::stoi(std::string(line.substr(9, 3)));
}

Status ParseHeaderLine(std::string_view line, std::vector<Header>& headers) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return TransportError("malformed HTTP header");
  headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
  return {};
}

// How the body is delimited (RFC 9112, section 6.3).
Status DecideFraming(ReplyHead& head, bool http10) {
  const std::string* connectionHeader = FindHeader(head, "Connection");
  head.keepAlive = connectionHeader == nullptr
                       ? !http10
                       : !ListsToken(*connectionHeader, "close") &&
                             (!http10 || ListsToken(*connectionHeader, "keep-alive"));
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    head.framing = Framing::None;
  } else if (const std::string* coding = FindHeader(head, "Transfer-Encoding")) {
    std::string_view codings = Trim(*coding);
    std::string_view last = Trim(codings.substr(codings.rfind(',') + 1));
    head.framing = EqualsIgnoringCase(last, "chunked") ? Framing::Chunked : Framing::UntilClose;
  } else if (const std::string* length = FindHeader(head, "Content-Length")) {
    if (!IsDigits(*length) || length->size() > 18) {
      return TransportError("malformed Content-Length \"" + *length + "\"");
    }
    head.framing = Framing::Length;
    head.length = std::stoull(*length);
  } else {
    head.framing = Framing::UntilClose;
  }
  if (head.framing == Framing::UntilClose) head.keepAlive = false;
  return {};
}

Result<ReplyHead> ReadOneHead(Connection& connection) {
  Result<std::string_view> statusLine = ReadLine(connection, kMaxHeadBytes);
  if (!statusLine) return std::unexpected(statusLine.error());
  ReplyHead head;
  bool http10 = false;
  Result<int> status = ParseStatusLine(*statusLine, http10);
  if (!status) return std::unexpected(status.error());
  head.status = *status;
  size_t headBytes = statusLine->size();
  for (;;) {
    Result<std::string_view> line = ReadLine(connection, kMaxHeadBytes);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    headBytes += line->size();
    if (headBytes > kMaxHeadBytes) return TransportError("reply head too large");
    if (Status parsed = ParseHeaderLine(*line, head.headers); !parsed) {
      return std::unexpected(parsed.error());
    }
  }
  if (Status framed = DecideFraming(head, http10); !framed) return std::unexpected(framed.error());
  return head;
}

Result<ReplyHead> ReadHead(Connection& connection) {
  for (;;) {
    Result<ReplyHead> head = ReadOneHead(connection);
    // 1xx replies other than a protocol switch come before the real one.
    if (!head || head->status >= 200 || head->status == 101) return head;
  }
}

// Appends exactly `count` body bytes to `body`.
Status ReadExactly(Connection& connection, uint64_t count, std::string& body) {
  while (count > 0) {
    std::string_view unread = Unread(connection);
    size_t take = static_cast<size_t>(std::min<uint64_t>(count, unread.size()));
    body.append(unread.substr(0, take));
    connection.consumed += take;
    count -= take;
    if (count == 0) break;
    Result<bool> more = Fill(connection);
    if (!more) return std::unexpected(more.error());
    if (!*more) return TransportError("unexpected EOF");
  }
  return {};
}

Status ReadChunked(Connection& connection, std::string& body) {
  for (;;) {
    Result<std::string_view> sizeLine = ReadLine(connection, 4096);
    if (!sizeLine) return std::unexpected(sizeLine.error());
    std::string_view digits = Trim(sizeLine->substr(0, sizeLine->find(';')));
    if (digits.empty() || digits.size() > 15 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return TransportError("malformed chunk size");
    }
    uint64_t size = std::stoull(std::string(digits), nullptr, 16);
    if (size == 0) break;
    if (Status read = ReadExactly(connection, size, body); !read) return read;
    Result<std::string_view> end = ReadLine(connection, 2);
    if (!end) return std::unexpected(end.error());
    if (!end->empty()) return TransportError("malformed chunk end");
  }
  for (;;) {  // trailer fields, up to the empty line
    Result<std::string_view> trailer = ReadLine(connection, kMaxHeadBytes);
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->empty()) return {};
  }
}

Status ReadToEnd(Connection& connection, std::string& body) {
  for (;;) {
    body.append(Unread(connection));
    connection.consumed = connection.input.size();
    Result<bool> more = Fill(connection);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view authority) {
  auto invalid = [&](std::string_view why) {
    return Fail("AddressError",
                "invalid address \"" + std::string(authority) + "\": " + std::string(why));
  };
  Endpoint endpoint{"", "80", std::string(authority)};
  std::string_view rest = authority;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid("missing ']'");
    endpoint.host = rest.substr(1, close - 1);
    std::string_view address = endpoint.host, zone;  // "fe80::1%eth0": a zone names the interface
    if (size_t percent = address.find('%'); percent != std::string_view::npos) {
      zone = address.substr(percent + 1);
      address = address.substr(0, percent);
    }
    if (address.empty() || !All(address, IsIPv6Char) || !All(zone, IsHostChar)) {
      return invalid("bad IPv6 address");
    }
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return invalid("text after ']'");
  } else {
    size_t colon = rest.rfind(':');
    endpoint.host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    if (!All(endpoint.host, IsHostChar)) return invalid("bad character in host");
  }
  if (endpoint.host.empty()) return invalid("no host");
  if (rest.size() > 1) {  // ":port"; a bare ':' keeps the default
    std::string_view port = rest.substr(1);
    if (!IsDigits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return invalid("bad port");
    }
    endpoint.port = port;
  }
  return endpoint;
}

const std::string* FindHeader(const ReplyHead& head, std::string_view name) {
  for (const Header& header : head.headers) {
    if (EqualsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

Connection::~Connection() {
  Disconnect(*this);
}

Result<ReplyHead> Exchange(Connection& connection, const Request& request) {
  // A GET asks for nothing to be done, so it is safe to send again; a POST is
  // not, since the service may have acted on it. So a GET on a connection the
  // peer has closed is simply sent again, while a POST first checks.
  bool mayRetry = request.method == "GET";
  if (connection.fd >= 0 && (connection.bodyPending || (!mayRetry && IsStale(connection.fd)))) {
    Disconnect(connection);
  }
  std::string wire = Serialize(request, connection.endpoint.authority);
  for (;;) {
    if (connection.fd < 0) {
      if (Status connected = Connect(connection); !connected) {
        return std::unexpected(connected.error());
      }
    }
    bool reused = connection.used;
    uint64_t receivedBefore = connection.received;
    Status sent = SendAll(connection.fd, wire);
    Result<ReplyHead> head =
        sent ? ReadHead(connection) : Result<ReplyHead>(std::unexpected(sent.error()));
    if (head) {
      connection.used = true;
      connection.bodyPending = head->framing != Framing::None;
      return head;
    }
    bool answered = connection.received != receivedBefore;
    Disconnect(connection);
    // The peer closed a kept-alive connection just as it was reused.
    if (!mayRetry || !reused || answered) return head;
    mayRetry = false;
  }
}

Result<std::string> ReadBody(Connection& connection, const ReplyHead& head) {
  std::string body;
  Status read;
  switch (head.framing) {
    case Framing::None:
      break;
    case Framing::Length:
      body.reserve(static_cast<size_t>(std::min<uint64_t>(head.length, 1 << 24)));
      read = ReadExactly(connection, head.length, body);
      break;
    case Framing::Chunked:
      read = ReadChunked(connection, body);
      break;
    case Framing::UntilClose:
      read = ReadToEnd(connection, body);
      break;
  }
  if (!read) {
    Disconnect(connection);
    return std::unexpected(read.error());
  }
  connection.bodyPending = false;
  return body;
}

Status Finish(Connection& connection, const ReplyHead& head) {
  // Bytes beyond the reply, or a body left unread, would be taken for the
  // next reply: such a connection is not used again.
  bool reusable = head.keepAlive && !connection.bodyPending && Unread(connection).empty();
  if (reusable || connection.fd < 0) return {};
  int fd = connection.fd;
  connection.fd = -1;
  Disconnect(connection);
  if (::close(fd) != 0) return TransportError("close: " + ErrnoText(errno));
  return {};
}

}  // namespace lambda::http
