// Posts once (or more) with the process environment as it is, for tests
// that need proxy settings of their own: the client reads them once per
// process. Prints "status N" or "error KIND: MESSAGE" per request.
//
//   https_post_probe URL SECRET [BODY] [--again-without-proxy-variables]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/https/https_client.h"

namespace {

void PostAndPrint(const https::Request& request) {
  const auto response = https::Post(request);
  if (response) {
    std::printf("status %ld\n", response->status);
  } else {
    std::printf("error %s: %s\n", response.error().kind.c_str(), response.error().message.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL SECRET [BODY] [--again-without-proxy-variables]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view body = argc > 3 ? argv[3] : "{}";
  const https::Request request{
      .url = argv[1], .contentType = "application/json", .body = body, .secret = argv[2]};
  PostAndPrint(request);
  if (argc > 4 && std::string_view(argv[4]) == "--again-without-proxy-variables") {
    // Settings read at the first request must outlast the variables.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    PostAndPrint(request);
  }
  return 0;
}
