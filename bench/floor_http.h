/* The least an HTTP/1.1 client can do for the benchmark floors: write one
 * request, read one reply framed by Content-Length, keep the connection.
 * Plain C and no allocation after setup, so that the floors measure the
 * protocol's cost and nothing of a library's. Only the replies of the
 * benchmark's own servers need to be understood. */
#ifndef BENCH_FLOOR_HTTP_H
#define BENCH_FLOOR_HTTP_H

#include <stddef.h>

/* A byte stream: a plain socket or a TLS connection. Both return what
 * read(2)/write(2) would: a count, 0 at the end, negative on error. */
struct floor_stream {
  void* context;
  long (*read)(void* context, char* into, size_t size);
  long (*write)(void* context, const char* bytes, size_t size);
  char* buffer; /* received bytes; a reply must fit whole */
  size_t capacity;
  size_t start; /* unread bytes are buffer[start, end) */
  size_t end;
};

/* One reply: `head` and `body` point into the stream's buffer and stay
 * valid until the next exchange on it. */
struct floor_reply {
  int status;
  const char* head;
  size_t head_length;
  const char* body;
  size_t body_length;
};

/* Sets up a stream over `context` with a buffer of `capacity` bytes;
 * 0 on success. */
int floor_stream_init(struct floor_stream* stream, void* context, size_t capacity);

/* Writes `request` whole and reads the reply; 0 on success. */
int floor_exchange(struct floor_stream* stream, const char* request, size_t length,
                   struct floor_reply* reply);

/* Copies the value of header `name` (exact case, as our servers send it)
 * into `out`; 0 when found and it fits. */
int floor_header(const struct floor_reply* reply, const char* name, char* out, size_t size);

/* A plain socket stream's operations, `context` pointing at the int fd. */
long floor_socket_read(void* context, char* into, size_t size);
long floor_socket_write(void* context, const char* bytes, size_t size);

/* Connects to an IPv4 "ADDRESS:PORT" over TCP with Nagle off; the fd or -1. */
int floor_connect(const char* authority);

/* A Runtime API client on one kept-alive socket: GET next, then POST the
 * response "null", until GET next is not answered with 200. `deliver` is
 * called with each invocation's payload between the two; a non-zero return
 * ends the loop as a failure. Returns the process's exit status. */
int floor_serve(const char* authority,
                int (*deliver)(void* context, const char* payload, size_t length), void* context);

#endif
