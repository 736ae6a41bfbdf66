// A bench-only stand-in for the Lambda Runtime API: hands out one payload a
// set number of times and then answers GET next with 500, which ends a
// runtime client's run. Unlike the test suite's stand-in it records nothing
// per request, so that ten thousand invocations cost the server little; it
// calls an observer instead, on the serving thread, before each reply, at
// which point the client is waiting for that reply and spends no CPU.
//
// One thread accepts and serves, one connection at a time (a runtime client
// keeps one): no thread has to be started between a client's connect and its
// first request, which would delay the time stamp of that request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

enum class ApiCall { Next, Response, Error };

// `index` counts the calls of that kind from 0; a GET next whose index is
// the number of invocations is the one answered with 500.
using ApiObserver = std::function<void(ApiCall call, int index, Clock::time_point at)>;

// The payload of the invocation `index` (from 0), made before its reply.
using PayloadAt = std::function<std::string(int index)>;

struct ApiScript {
  std::string payload;
  int invocations = 1;
  ApiObserver observe;
  bool distinctTraceIds = false;  // each invocation's trace id its own, as Lambda's are
  // How every response must begin (a function URL's answer: its status);
  // by default each must be "null".
  std::string responsePrefix = "null";
  PayloadAt payloadAt{};  // set: each invocation's payload, in place of `payload`
};

class LeanRuntimeApi {
 public:
  explicit LeanRuntimeApi(ApiScript script);  // listening on 127.0.0.1, ephemeral port
  ~LeanRuntimeApi();                          // closes the connections, joins the threads
  LeanRuntimeApi(const LeanRuntimeApi&) = delete;
  LeanRuntimeApi& operator=(const LeanRuntimeApi&) = delete;

  std::string Address() const;  // "127.0.0.1:PORT"

  int Responses() const { return responses_.load(); }  // POSTs to /response
  // Error reports, and responses other than the script's: a run that has any
  // measured something other than what it meant to.
  int OtherOutcomes() const { return otherOutcomes_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  void SetCurrent(int fd);
  bool Answer(int fd, const std::string& method, const std::string& target, const std::string& body,
              Clock::time_point at);

  ApiScript script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> nexts_{0};
  std::atomic<int> responses_{0};
  std::atomic<int> errors_{0};
  std::atomic<int> otherOutcomes_{0};
  std::mutex currentMutex_;
  int current_ = -1;  // the connection being served, shut down to stop
  std::thread thread_;
};

}  // namespace bench
