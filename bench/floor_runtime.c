/* Floor of the cold start and of a warm invocation below the threshold: a
 * static executable that only talks to the Runtime API, two requests per
 * invocation on one kept-alive socket. */
#include <stdlib.h>

#include "bench/floor_http.h"

int main(void) {
  return floor_serve(getenv("AWS_LAMBDA_RUNTIME_API"), NULL, NULL);
}
