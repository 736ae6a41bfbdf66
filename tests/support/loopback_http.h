// Plumbing shared by the local servers (the Runtime API stand-in, the TLS
// webhook and the CONNECT proxy): a TCP server on 127.0.0.1 that runs each
// connection on a thread of its own, and pieces of HTTP/1.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The request line and the header fields, in the order they arrived.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<Header> headers;
};

// `head` is everything before the blank line that ends the head. Empty when
// it is not an HTTP/1.x request head.
std::optional<RequestHead> ParseRequestHead(std::string_view head);

// The value of the first header called `name` (any letter case), if any.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers,
                                           std::string_view name);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs around it.
std::string_view Trim(std::string_view text);

// The reason phrase of a status line ("Found" for 302).
std::string_view ReasonPhrase(int status);

// Upper bound of a request head; a client that sends more is cut off rather
// than letting a test hang or grow without limit.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Sends small writes at once: a client that writes head and body apart
// would otherwise wait for a delayed ACK (40 ms) at every request.
void SetNoDelay(int fd);

// Ends the connection with a TCP reset instead of an orderly close.
void ArrangeReset(int fd);

// A listening TCP socket on 127.0.0.1 at a port of the system's choosing.
// Throws std::runtime_error when it cannot be had.
struct Listener {
  int fd;
  std::uint16_t port;
};
Listener ListenOnLoopback(int backlog);

// Accepts connections on 127.0.0.1 at an ephemeral port and calls `serve`
// with each connected socket on a thread of its own, with at most
// `maxConnections` being served at once (more are closed at once). The
// server owns the sockets: `serve` must not close them.
class LoopbackServer {
 public:
  LoopbackServer(std::function<void(int fd)> serve, int maxConnections);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  int AcceptedConnections() const { return accepted_.load(); }

  // Stops accepting, shuts every open connection down so that blocked reads
  // return, and joins all threads. Idempotent.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void AcceptLoop();
  void Start(int fd);
  void ReapFinished();

  std::function<void(int fd)> serve_;
  int maxConnections_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::list<Connection> connections_;  // stable addresses for the threads
  std::thread acceptThread_;
};

}  // namespace testsupport
