/* What the delivery floors share, whatever their TLS library: the Runtime
 * API loop of floor_runtime, and for each invocation one POST of the card
 * in FLOOR_CARD_FILE to the webhook over TLS, through the CONNECT proxy of
 * HTTPS_PROXY, on a connection opened at the first delivery and kept
 * alive. Each floor supplies its library's side of the connection. */
#ifndef BENCH_FLOOR_WEBHOOK_H
#define BENCH_FLOOR_WEBHOOK_H

#include <stddef.h>

/* A TLS library's side of a delivery floor. */
struct floor_tls {
  /* Connects over the tunnel's fd to `host`, verifying the server's
   * certificate for that name; the connection, or NULL. */
  void* (*connect)(void* state, int fd, const char* host);
  /* As read(2) and write(2) on the connection. */
  long (*read)(void* connection, char* into, size_t size);
  long (*write)(void* connection, const char* bytes, size_t size);
  void* state;
};

/* Serves invocations until the Runtime API stops answering; the process's
 * exit status. */
int floor_serve_webhook(const struct floor_tls* tls);

#endif
