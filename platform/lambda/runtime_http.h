// The HTTP/1.1 client of the runtime client: one kept-alive TCP connection to
// the Runtime API endpoint.
//
// Written here rather than taken from libcurl because the runtime client sits
// on every cold start: loading libcurl and the libraries it pulls in costs
// about 10 ms before the first request, while this needs nothing but the C
// library. It serves exactly what the Runtime API needs: requests with
// Content-Length bodies; replies framed by Content-Length, chunked transfer
// coding or the end of the connection; no time limits, since the
// next-invocation request waits as long as the service has nothing to give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace lambda::http {

// Where the Runtime API listens: a host (name, IPv4 or bracketed IPv6) and
// an optional port.
struct Endpoint {
  std::string host;       // without IPv6 brackets
  std::string port;       // digits
  std::string authority;  // as given, for the Host header
};

// "host", "host:port", "[v6]:port". Failures have kind "AddressError".
platform::Result<Endpoint> ParseEndpoint(std::string_view authority);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string_view method;
  std::string_view target;  // origin form: "/path"
  std::string_view userAgent;
  std::string_view contentType;  // empty for a request without a body
  std::string_view body;
};

enum class Framing { None, Length, Chunked, UntilClose };

// A reply's status and headers; its body is still on the connection.
struct ReplyHead {
  int status = 0;
  std::vector<Header> headers;
  Framing framing = Framing::None;
  uint64_t length = 0;  // for Framing::Length
  bool keepAlive = true;
};

// The first header of that name, matched without regard to case; nullptr when absent.
const std::string* FindHeader(const ReplyHead& head, std::string_view name);

struct Connection {
  Endpoint endpoint;
  int fd = -1;
  std::string input;  // received bytes; those before `consumed` are used up
  size_t consumed = 0;
  uint64_t received = 0;     // bytes received over the connection's life
  bool used = false;         // has carried an exchange, so the peer may have closed it since
  bool bodyPending = false;  // the last reply's body is still unread

  Connection() = default;
  explicit Connection(Endpoint where) : endpoint(std::move(where)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

// Sends `request` and reads the reply's status line and headers (interim 1xx
// replies are passed over). A connection found closed by the peer is opened
// anew; a GET whose reused connection closes before any byte of the reply is
// sent once more on a fresh one. Failures have kind "TransportError".
platform::Result<ReplyHead> Exchange(Connection& connection, const Request& request);

// Reads the whole body of the reply whose head Exchange gave. A body that
// ends early is a failure ("TransportError").
platform::Result<std::string> ReadBody(Connection& connection, const ReplyHead& head);

// Done with the reply: keeps the connection for the next exchange when the
// reply allows it, else closes it. Fails only when closing the socket fails.
platform::Status Finish(Connection& connection, const ReplyHead& head);

}  // namespace lambda::http
