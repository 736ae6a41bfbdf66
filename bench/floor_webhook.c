#include "bench/floor_webhook.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/floor_http.h"

enum { kWebhookBufferBytes = 64 * 1024, kCardBytes = 256 * 1024, kHeadBytes = 1024 };

static const char kHost[] = "open.feishu.cn";

struct webhook {
  const struct floor_tls* tls;
  int fd; /* the tunnel; -1 until the first delivery */
  struct floor_stream stream;
  char* request; /* the POST: room for its head, then the card at `card` */
  char* card;
  size_t card_length;
};

static int read_card(struct webhook* hook) {
  const char* path = getenv("FLOOR_CARD_FILE");
  FILE* file = path == NULL ? NULL : fopen(path, "rb");
  if (file == NULL) return -1;
  hook->request = malloc(kHeadBytes + kCardBytes);
  hook->card = hook->request == NULL ? NULL : hook->request + kHeadBytes;
  hook->card_length = hook->card == NULL ? 0 : fread(hook->card, 1, kCardBytes, file);
  fclose(file);
  return hook->card_length == 0 ? -1 : 0;
}

/* A tunnel to the webhook's host through the proxy: the connected fd. */
static int open_tunnel(void) {
  const char* proxy = getenv("HTTPS_PROXY");
  if (proxy == NULL) return -1;
  if (strncmp(proxy, "http://", 7) == 0) proxy += 7;
  int fd = floor_connect(proxy);
  struct floor_stream plain;
  if (fd < 0 || floor_stream_init(&plain, &fd, 4096) != 0) return -1;
  plain.read = floor_socket_read;
  plain.write = floor_socket_write;
  char request[256];
  int length = snprintf(request, sizeof request, "CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n",
                        kHost, kHost);
  struct floor_reply reply;
  int tunnelled = floor_exchange(&plain, request, (size_t)length, &reply) == 0 &&
                  reply.status == 200 && plain.start == plain.end;
  free(plain.buffer);
  return tunnelled ? fd : -1;
}

static int open_webhook(struct webhook* hook) {
  if (read_card(hook) != 0 || (hook->fd = open_tunnel()) < 0) return -1;
  void* connection = hook->tls->connect(hook->tls->state, hook->fd, kHost);
  if (connection == NULL ||
      floor_stream_init(&hook->stream, connection, kWebhookBufferBytes) != 0) {
    return -1;
  }
  hook->stream.read = hook->tls->read;
  hook->stream.write = hook->tls->write;
  return 0;
}

static int post_card(void* context, const char* payload, size_t length) {
  (void)payload;
  (void)length;
  struct webhook* hook = context;
  if (hook->fd < 0 && open_webhook(hook) != 0) return -1;
  const char* key = getenv("WEBHOOK_KEY");
  char head[kHeadBytes];
  int head_length = snprintf(head, sizeof head,
                             "POST /open-apis/bot/v2/hook/%s HTTP/1.1\r\nHost: %s\r\n"
                             "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                             key == NULL ? "" : key, kHost, hook->card_length);
  if (head_length <= 0 || head_length >= kHeadBytes) return -1;
  /* Head and card go out in one write, right before the card, as a client
   * that assembles its request first would send them. */
  char* request = hook->card - head_length;
  memcpy(request, head, (size_t)head_length);
  struct floor_reply reply;
  size_t request_length = (size_t)head_length + hook->card_length;
  int sent = floor_exchange(&hook->stream, request, request_length, &reply);
  return sent == 0 && reply.status == 200 ? 0 : -1;
}

int floor_serve_webhook(const struct floor_tls* tls) {
  static struct webhook hook;
  hook.tls = tls;
  hook.fd = -1;
  return floor_serve(getenv("AWS_LAMBDA_RUNTIME_API"), post_card, &hook);
}
