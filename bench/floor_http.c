#include "bench/floor_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kRuntimeBufferBytes = 1 << 20, kRequestBytes = 512, kIdBytes = 256 };

int floor_stream_init(struct floor_stream* stream, void* context, size_t capacity) {
  memset(stream, 0, sizeof *stream);
  stream->context = context;
  stream->buffer = malloc(capacity);
  stream->capacity = capacity;
  return stream->buffer == NULL ? -1 : 0;
}

static int write_all(struct floor_stream* stream, const char* bytes, size_t length) {
  while (length > 0) {
    long sent = stream->write(stream->context, bytes, length);
    if (sent <= 0) return -1;
    bytes += sent;
    length -= (size_t)sent;
  }
  return 0;
}

/* Reads more bytes after those held, moving the unread ones to the front
 * first so that a reply always starts at a fixed place. */
static int read_more(struct floor_stream* stream) {
  if (stream->start > 0) {
    memmove(stream->buffer, stream->buffer + stream->start, stream->end - stream->start);
    stream->end -= stream->start;
    stream->start = 0;
  }
  if (stream->end == stream->capacity) return -1;
  long got =
      stream->read(stream->context, stream->buffer + stream->end, stream->capacity - stream->end);
  if (got <= 0) return -1;
  stream->end += (size_t)got;
  return 0;
}

static const char* find_head_end(const struct floor_stream* stream) {
  const char* from = stream->buffer + stream->start;
  size_t held = stream->end - stream->start;
  for (size_t i = 3; i < held; ++i) {
    if (from[i] == '\n' && from[i - 1] == '\r' && from[i - 2] == '\n' && from[i - 3] == '\r') {
      return from + i + 1;
    }
  }
  return NULL;
}

int floor_header(const struct floor_reply* reply, const char* name, char* out, size_t size) {
  size_t name_length = strlen(name);
  const char* end = reply->head + reply->head_length;
  for (const char* line = reply->head; line < end;) {
    const char* line_end = memchr(line, '\n', (size_t)(end - line));
    if (line_end == NULL) line_end = end;
    if ((size_t)(line_end - line) > name_length + 1 && memcmp(line, name, name_length) == 0 &&
        line[name_length] == ':') {
      const char* value = line + name_length + 1;
      while (value < line_end && *value == ' ') ++value;
      size_t length = (size_t)(line_end - value);
      if (length > 0 && value[length - 1] == '\r') --length;
      if (length + 1 > size) return -1;
      memcpy(out, value, length);
      out[length] = '\0';
      return 0;
    }
    line = line_end + 1;
  }
  return -1;
}

int floor_exchange(struct floor_stream* stream, const char* request, size_t length,
                   struct floor_reply* reply) {
  if (write_all(stream, request, length) != 0) return -1;
  const char* head_end;
  while ((head_end = find_head_end(stream)) == NULL) {
    if (read_more(stream) != 0) return -1;
  }
  size_t head_length = (size_t)(head_end - (stream->buffer + stream->start));
  reply->head = stream->buffer + stream->start;
  reply->head_length = head_length;
  reply->status = head_length > 12 ? atoi(reply->head + 9) : 0; /* "HTTP/1.1 200" */
  char length_text[32];
  size_t body_length = 0;
  if (floor_header(reply, "Content-Length", length_text, sizeof length_text) == 0) {
    body_length = strtoul(length_text, NULL, 10);
  }
  while (stream->end - stream->start < head_length + body_length) {
    if (read_more(stream) != 0) return -1;
    reply->head = stream->buffer; /* read_more moved the reply to the front */
  }
  reply->body = reply->head + head_length;
  reply->body_length = body_length;
  stream->start += head_length + body_length;
  return 0;
}

long floor_socket_read(void* context, char* into, size_t size) {
  long got;
  do {
    got = recv(*(int*)context, into, size, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

long floor_socket_write(void* context, const char* bytes, size_t size) {
  long sent;
  do {
    sent = send(*(int*)context, bytes, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int floor_connect(const char* authority) {
  char host[64];
  const char* colon = strrchr(authority, ':');
  if (colon == NULL || (size_t)(colon - authority) >= sizeof host) return -1;
  memcpy(host, authority, (size_t)(colon - authority));
  host[colon - authority] = '\0';
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(colon + 1));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int floor_serve(const char* authority,
                int (*deliver)(void* context, const char* payload, size_t length), void* context) {
  if (authority == NULL) return 2;
  int fd = floor_connect(authority);
  struct floor_stream api;
  if (fd < 0 || floor_stream_init(&api, &fd, kRuntimeBufferBytes) != 0) return 2;
  api.read = floor_socket_read;
  api.write = floor_socket_write;
  char next[kRequestBytes];
  int next_length = snprintf(next, sizeof next,
                             "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\n"
                             "Host: %s\r\n\r\n",
                             authority);
  for (;;) {
    struct floor_reply reply;
    if (floor_exchange(&api, next, (size_t)next_length, &reply) != 0) return 1;
    if (reply.status != 200) return 0; /* the benchmark's way to end a run */
    char id[kIdBytes];
    if (floor_header(&reply, "Lambda-Runtime-Aws-Request-Id", id, sizeof id) != 0) return 1;
    if (deliver != NULL && deliver(context, reply.body, reply.body_length) != 0) return 1;
    char response[kRequestBytes + kIdBytes];
    int response_length = snprintf(response, sizeof response,
                                   "POST /2018-06-01/runtime/invocation/%s/response HTTP/1.1\r\n"
                                   "Host: %s\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 4\r\n\r\nnull",
                                   id, authority);
    if (floor_exchange(&api, response, (size_t)response_length, &reply) != 0) return 1;
  }
}
