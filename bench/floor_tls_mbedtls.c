/* Floor of a delivery (floor_webhook.h) with Mbed TLS 3.6, the twin of
 * floor_tls.c. The server's certificate is verified for the host name
 * against SSL_CERT_FILE.
 *
 * The bundle is never decoded whole: at the first delivery its text is read
 * and the subject of each certificate found in the first bytes of its
 * block, and the certificate-authority callback decodes only the
 * authorities whose subject is the issuer a chain names, as the package's
 * module does with OpenSSL. FLOOR_WHOLE_BUNDLE=1 parses the whole bundle
 * instead (mbedtls_x509_crt_parse_file), for comparison. */
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench/floor_webhook.h"

enum {
  kMaxAuthorities = 512,
  /* Enough of a block's DER to hold a certificate's subject: mostly the
   * short head, else the long one. */
  kShortHeadDerBytes = 512,
  kHeadDerBytes = 1536,
};

/* One certificate block of the bundle: where its base64 lies, and its
 * subject (tag and length included) inside `head`. */
struct authority {
  const char* base64;
  size_t base64_length;
  unsigned char head[kHeadDerBytes];
  size_t head_length;
  const unsigned char* subject;
  size_t subject_length;
};

struct bundle {
  char* text;
  size_t length;
  struct authority* authorities;
  int count;
};

struct connection {
  int fd;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt whole; /* FLOOR_WHOLE_BUNDLE: every authority, parsed */
  struct bundle bundle;
};

static int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Decodes `text` into `out` until `limit` bytes or a character that is
 * not base64, such as the padding (white space is skipped); the count of
 * bytes written. */
static size_t decode_base64(const char* text, size_t length, unsigned char* out, size_t limit) {
  unsigned bits = 0;
  int pending = 0;
  size_t written = 0;
  for (size_t i = 0; i < length && written < limit; ++i) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    int value = base64_value(c);
    if (value < 0) break;
    bits = (bits << 6) | (unsigned)value;
    if (++pending == 4) {
      unsigned char group[3] = {(unsigned char)(bits >> 16), (unsigned char)(bits >> 8),
                                (unsigned char)bits};
      for (int k = 0; k < 3 && written < limit; ++k) out[written++] = group[k];
      bits = 0;
      pending = 0;
    }
  }
  /* The last group before the padding: two characters for one byte, three
   * for two. */
  if (pending >= 2 && written < limit) out[written++] = (unsigned char)(bits >> (pending * 6 - 8));
  if (pending == 3 && written < limit) out[written++] = (unsigned char)(bits >> 2);
  return written;
}

/* The header of the DER element at `p`: its size, and its contents' length
 * (which may run past `end`, the end of what was decoded); 0 on success. */
static int der_header(const unsigned char* p, const unsigned char* end, size_t* header,
                      size_t* length) {
  if (end - p < 2) return -1;
  size_t value = p[1];
  size_t size = 2;
  if (value & 0x80) {
    size_t bytes = value & 0x7f;
    if (bytes == 0 || bytes > 4 || (size_t)(end - p) < 2 + bytes) return -1;
    value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | p[2 + i];
    size += bytes;
  }
  *header = size;
  *length = value;
  return 0;
}

/* Enters the element at *p, or steps over it when `skip`; 0 on success. */
static int der_step(const unsigned char** p, const unsigned char* end, int skip) {
  size_t header = 0;
  size_t length = 0;
  if (der_header(*p, end, &header, &length) != 0) return -1;
  if (skip && length > (size_t)(end - *p) - header) return -1;
  *p += header + (skip ? length : 0);
  return 0;
}

/* The subject of a certificate's DER head: Certificate, TBSCertificate,
 * [0] version, serial, signature algorithm, issuer, validity, subject. */
static int find_subject(struct authority* authority) {
  const unsigned char* p = authority->head;
  const unsigned char* end = p + authority->head_length;
  if (der_step(&p, end, 0) != 0 || der_step(&p, end, 0) != 0) return -1;
  if (p < end && *p == 0xa0 && der_step(&p, end, 1) != 0) return -1;
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (der_step(&p, end, 1) != 0) return -1;
  }
  const unsigned char* subject = p;
  if (der_step(&p, end, 1) != 0) return -1;
  authority->subject = subject;
  authority->subject_length = (size_t)(p - subject);
  return 0;
}

static int read_bundle(struct bundle* bundle, const char* path) {
  FILE* file = path == NULL ? NULL : fopen(path, "rb");
  if (file == NULL) return -1;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  bundle->text = malloc((size_t)size + 1);
  bundle->authorities = calloc(kMaxAuthorities, sizeof *bundle->authorities);
  if (bundle->text == NULL || bundle->authorities == NULL) return -1;
  bundle->length = fread(bundle->text, 1, (size_t)size, file);
  bundle->text[bundle->length] = '\0';
  fclose(file);
  static const char begin[] = "-----BEGIN CERTIFICATE-----";
  static const char finish[] = "-----END CERTIFICATE-----";
  for (const char* at = strstr(bundle->text, begin); at != NULL && bundle->count < kMaxAuthorities;
       at = strstr(at, begin)) {
    at += sizeof begin - 1;
    const char* stop = strstr(at, finish);
    if (stop == NULL) break;
    struct authority* authority = &bundle->authorities[bundle->count];
    authority->base64 = at;
    authority->base64_length = (size_t)(stop - at);
    /* Most subjects end within the first few hundred bytes: only a longer
     * one takes a second, longer decoding. */
    int found = -1;
    for (size_t limit = kShortHeadDerBytes; found != 0 && limit <= kHeadDerBytes; limit *= 3) {
      authority->head_length = decode_base64(at, authority->base64_length, authority->head, limit);
      found = find_subject(authority);
    }
    if (found == 0) ++bundle->count;
    at = stop;
  }
  return 0;
}

/* The authorities whose subject is the issuer `child` names, decoded into
 * a new chain that Mbed TLS frees. */
static int lookup_issuer(void* context, const mbedtls_x509_crt* child,
                         mbedtls_x509_crt** candidates) {
  struct bundle* bundle = context;
  mbedtls_x509_crt* chain = NULL;
  for (int i = 0; i < bundle->count; ++i) {
    const struct authority* authority = &bundle->authorities[i];
    if (authority->subject_length != child->issuer_raw.len ||
        memcmp(authority->subject, child->issuer_raw.p, child->issuer_raw.len) != 0) {
      continue;
    }
    size_t room = authority->base64_length * 3 / 4 + 3;
    unsigned char* der = malloc(room);
    if (der == NULL) break;
    size_t length = decode_base64(authority->base64, authority->base64_length, der, room);
    if (chain == NULL) {
      chain = malloc(sizeof *chain);
      if (chain == NULL) {
        free(der);
        break;
      }
      mbedtls_x509_crt_init(chain);
    }
    mbedtls_x509_crt_parse_der(chain, der, length);
    free(der);
  }
  *candidates = chain;
  return 0;
}

static int send_bytes(void* context, const unsigned char* bytes, size_t size) {
  long sent = write(*(int*)context, bytes, size);
  return sent >= 0 ? (int)sent : MBEDTLS_ERR_NET_SEND_FAILED;
}

static int receive_bytes(void* context, unsigned char* into, size_t size) {
  long got = read(*(int*)context, into, size);
  return got >= 0 ? (int)got : MBEDTLS_ERR_NET_RECV_FAILED;
}

static long tls_read(void* connection, char* into, size_t size) {
  struct connection* tls = connection;
  for (;;) {
    int got = mbedtls_ssl_read(&tls->ssl, (unsigned char*)into, size);
    /* TLS 1.3 servers send session tickets after the handshake. */
    if (got == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
    return got > 0 ? got : -1;
  }
}

static long tls_write(void* connection, const char* bytes, size_t size) {
  struct connection* tls = connection;
  int sent = mbedtls_ssl_write(&tls->ssl, (const unsigned char*)bytes, size);
  return sent > 0 ? sent : -1;
}

static int set_up_trust(struct connection* hook) {
  const char* file = getenv("SSL_CERT_FILE");
  const char* whole = getenv("FLOOR_WHOLE_BUNDLE");
  if (whole != NULL && strcmp(whole, "1") == 0) {
    mbedtls_x509_crt_init(&hook->whole);
    if (file == NULL || mbedtls_x509_crt_parse_file(&hook->whole, file) < 0) return -1;
    mbedtls_ssl_conf_ca_chain(&hook->config, &hook->whole, NULL);
    return 0;
  }
  if (read_bundle(&hook->bundle, file) != 0) return -1;
  mbedtls_ssl_conf_ca_cb(&hook->config, lookup_issuer, &hook->bundle);
  return 0;
}

static void* tls_connect(void* state, int fd, const char* host) {
  struct connection* hook = state;
  hook->fd = fd;
  if (psa_crypto_init() != PSA_SUCCESS) return NULL;
  mbedtls_entropy_init(&hook->entropy);
  mbedtls_ctr_drbg_init(&hook->drbg);
  mbedtls_ssl_config_init(&hook->config);
  mbedtls_ssl_init(&hook->ssl);
  if (mbedtls_ctr_drbg_seed(&hook->drbg, mbedtls_entropy_func, &hook->entropy, NULL, 0) != 0 ||
      mbedtls_ssl_config_defaults(&hook->config, MBEDTLS_SSL_IS_CLIENT,
                                  MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
      set_up_trust(hook) != 0) {
    return NULL;
  }
  mbedtls_ssl_conf_authmode(&hook->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&hook->config, mbedtls_ctr_drbg_random, &hook->drbg);
  if (mbedtls_ssl_setup(&hook->ssl, &hook->config) != 0 ||
      mbedtls_ssl_set_hostname(&hook->ssl, host) != 0) {
    return NULL;
  }
  mbedtls_ssl_set_bio(&hook->ssl, &hook->fd, send_bytes, receive_bytes, NULL);
  int shaken = mbedtls_ssl_handshake(&hook->ssl);
  if (shaken != 0) {
    char error[200];
    mbedtls_strerror(shaken, error, sizeof error);
    fprintf(stderr, "handshake: %s (verify flags %#x)\n", error,
            mbedtls_ssl_get_verify_result(&hook->ssl));
    return NULL;
  }
  return hook;
}

int main(void) {
  static struct connection connection;
  const struct floor_tls mbedtls = {tls_connect, tls_read, tls_write, &connection};
  return floor_serve_webhook(&mbedtls);
}
