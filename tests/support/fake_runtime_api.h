// A local stand-in for the AWS Lambda Runtime API (2018-06-01): an HTTP/1.1
// server on 127.0.0.1 that hands out queued invocations, records every
// request and can be told to misbehave.
//
// One thread accepts, one thread serves each connection (kept alive, any
// number of requests); all methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One invocation to hand out. Each optional header is left out when empty
// (std::nullopt), so missing metadata can be tried; give any text to try bad metadata.
struct QueuedInvocation {
  std::string requestId = "request-1";
  std::string payload;
  std::optional<std::string> deadlineMs = "4102444800000";  // 2100-01-01
  // When set, the deadline is this long after GET next hands it out (in
  // place of deadlineMs).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> functionArn = "arn:aws:lambda:us-east-1:123456789012:function:probe";
  std::optional<std::string> traceId = "Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1";
  std::optional<std::string> clientContext;    // JSON text
  std::optional<std::string> cognitoIdentity;  // JSON text
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// `payload` under `requestId`, with the other headers as by default.
inline QueuedInvocation QueuedPayload(std::string requestId, std::string payload) {
  QueuedInvocation invocation;
  invocation.requestId = std::move(requestId);
  invocation.payload = std::move(payload);
  return invocation;
}

enum class Operation { Next, Response, Error, Other };

struct RecordedRequest {
  Operation operation = Operation::Other;
  std::string method;
  std::string target;     // as sent: "/2018-06-01/runtime/invocation/ID/response"
  std::string requestId;  // /response and /error: the ID from the path, unescaped
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  int connection = 0;                        // 1 for the first accepted connection, and so on
  std::chrono::steady_clock::time_point at;  // when its head had fully arrived

  // The first header of that name (any case); nullptr when absent.
  const std::string* Header(std::string_view name) const;
};

// A misbehaviour for the next request of one operation.
struct ScriptedFault {
  enum class Kind {
    Status,            // answer `status` with `body` (no invocation handed out)
    CloseBeforeReply,  // close the connection without a byte of reply
    CloseMidHead,      // send part of a reply head, then close
    TruncatedBody,     // send the head and half the body, then close
    Delay,             // wait `delay`, then answer as usual
    Trickle,           // answer as usual, a byte at a time
    CloseAfterReply,   // answer as usual, then close without notice
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body{};
  std::chrono::milliseconds delay{0};
};

// What GET next gets once the queue is empty and no more invocations will come.
enum class EndMode { Status500, Close };

class FakeRuntimeApi {
 public:
  FakeRuntimeApi();   // listening on 127.0.0.1, on a port of the system's choosing
  ~FakeRuntimeApi();  // closes every connection and joins every thread
  FakeRuntimeApi(const FakeRuntimeApi&) = delete;
  FakeRuntimeApi& operator=(const FakeRuntimeApi&) = delete;

  // "127.0.0.1:PORT": the value for AWS_LAMBDA_RUNTIME_API.
  std::string Address() const;
  uint16_t Port() const { return port_; }

  // GET next waits until an invocation is queued.
  void Queue(QueuedInvocation invocation);
  // Once the queue has run dry, GET next is answered by `mode`: the way to
  // end a runtime client's run.
  void EndAfterQueue(EndMode mode = EndMode::Status500);
  // Replies to the POSTs with chunked bodies instead of Content-Length ones.
  void UseChunkedReplies(bool chunked);
  // Applies `fault` to the next request of `operation` (faults of one
  // operation apply in the order given).
  void Script(Operation operation, ScriptedFault fault);
  // Closes every open connection now, as a service dropping idle ones would.
  void DropConnections();

  std::vector<RecordedRequest> Requests() const;  // all, in arrival order
  std::vector<RecordedRequest> Posts() const;     // /response and /error only
  int Connections() const;                        // accepted so far

  // Wait helpers: true once the count is reached, false at the timeout.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForPosts(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Peer;

  void AcceptLoop();
  void Serve(std::shared_ptr<Peer> peer);
  bool Respond(Peer& peer, const RecordedRequest& request);
  bool RespondToNext(Peer& peer, const std::optional<ScriptedFault>& fault);
  bool RespondToPost(Peer& peer, const std::optional<ScriptedFault>& fault);
  std::optional<ScriptedFault> TakeFault(Operation operation);
  bool Ended(const Peer& peer) const;  // requires mutex_

  int listenFd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<EndMode> endMode_;
  bool chunked_ = false;
  std::deque<QueuedInvocation> queue_;
  std::map<Operation, std::deque<ScriptedFault>> faults_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Peer>> peers_;  // open connections
  int connections_ = 0;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace testsupport
