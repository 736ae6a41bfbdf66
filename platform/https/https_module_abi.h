// The one entry point between the HTTPS client in the executable and the
// shared module that holds libcurl. Plain C so that no C++ type, allocator
// or exception crosses it: the two sides each link their own C++ runtime.
// The version is in the symbol's name, so an executable and a module from
// different builds fail to load instead of misreading each other.
#pragma once

#include <stddef.h>

extern "C" {

// Reported by the module as the cause when the tenth request was answered
// with one more redirect; the client words it for the failure text.
#define HTTPS_MODULE_TOO_MANY_REDIRECTS "stopped after 10 redirects"

struct HttpsModuleRequest {
  const char* url;          // NUL-terminated, already checked by the client
  const char* contentType;  // NUL-terminated
  const char* body;         // bodySize bytes, any content
  size_t bodySize;
};

struct HttpsModuleOutcome {
  long status;      // the final response's status code; 0 on failure
  char cause[512];  // on failure: what went wrong, NUL-terminated
};

#define HTTPS_MODULE_POST_SYMBOL "https_module_post_v1"

// One POST with its redirects. Returns 0 and sets `status` when a final
// response arrived, otherwise non-zero with `cause` set. Calls are
// serialised inside the module.
typedef int (*HttpsModulePost)(const HttpsModuleRequest* request, HttpsModuleOutcome* outcome);

}  // extern "C"
