/* Floor of a delivery (floor_webhook.h) with OpenSSL. The server's
 * certificate is verified for the host name, as any honest client must,
 * against SSL_CERT_FILE (the whole bundle decoded) or SSL_CERT_DIR (a
 * hashed directory, from which OpenSSL decodes only the authorities that a
 * chain names). FLOOR_GROUPS sets the key-exchange groups it offers,
 * FLOOR_OPENSSL_INIT its initialisation. */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/floor_webhook.h"

static long tls_read(void* connection, char* into, size_t size) {
  int got = SSL_read(connection, into, (int)size);
  return got > 0 ? got : -1;
}

static long tls_write(void* connection, const char* bytes, size_t size) {
  int sent = SSL_write(connection, bytes, (int)size);
  return sent > 0 ? sent : -1;
}

/* FLOOR_OPENSSL_INIT=lean initialises OpenSSL as the package's module
 * does: without the table of every cipher by name, which a TLS client
 * never consults, and without libcrypto's error texts. (The digests' table
 * must stay: certificate signatures are checked through it.) */
static uint64_t initialisation(void) {
  const char* lean = getenv("FLOOR_OPENSSL_INIT");
  if (lean == NULL || strcmp(lean, "lean") != 0) return OPENSSL_INIT_NO_LOAD_CONFIG;
  return OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
}

static void* tls_connect(void* state, int fd, const char* host) {
  (void)state;
  OPENSSL_init_ssl(initialisation(), NULL);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const char* groups = getenv("FLOOR_GROUPS");
  if (context == NULL || (groups != NULL && SSL_CTX_set1_groups_list(context, groups) != 1) ||
      SSL_CTX_load_verify_locations(context, getenv("SSL_CERT_FILE"), getenv("SSL_CERT_DIR")) !=
          1) {
    return NULL;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
  SSL* ssl = SSL_new(context);
  if (ssl == NULL || SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1 ||
      SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    return NULL;
  }
  return ssl;
}

int main(void) {
  const struct floor_tls openssl = {tls_connect, tls_read, tls_write, NULL};
  return floor_serve_webhook(&openssl);
}
