// HTTPS client: one POST with redirects, over a process-wide libcurl handle
// that keeps connections open for later requests.
//
// libcurl and TLS live in a shared module of their own that is opened on the
// first request, so a process that never posts never loads or initialises
// them (they cost several milliseconds of start-up).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error/error.h"

namespace https {

struct Response {
  long status = 0;  // final status code after redirects; the body is discarded
};

struct Request {
  std::string_view url;
  std::string_view contentType;
  std::string_view body;
  // The part of `url` that is secret (a trailing key, say): failure texts
  // show a mask in its place. Empty: nothing to hide.
  std::string_view secret;
};

// Failure kind "PostError": no final response (bad address, name resolution,
// connect, TLS, time limit, broken connection, "stopped after 10 redirects").
platform::Result<Response> Post(const Request& request);

}  // namespace https
