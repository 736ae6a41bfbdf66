// A local HTTP proxy that only tunnels: every CONNECT, whatever host:port it
// names, is connected to one fixed port on 127.0.0.1 (the local webhook),
// or to the port routed for its host (a second local service), so
// a client can use the real host name of the service without any name
// resolution. It records what each client sent to the proxy itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"

namespace testsupport {

struct ProxyRequest {
  std::string requestLine;      // "CONNECT open.feishu.cn:443 HTTP/1.1"
  std::vector<Header> headers;  // in the order received
};

class ConnectProxy {
 public:
  // Tunnels to 127.0.0.1:`targetPort`; a port nobody listens on makes every
  // CONNECT fail with 502. At most `maxTunnels` connections at once.
  explicit ConnectProxy(std::uint16_t targetPort, int maxTunnels = 8);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  std::string Url() const;  // "http://127.0.0.1:PORT", as HTTPS_PROXY takes it

  // CONNECTs to `host` (any port) go to 127.0.0.1:`port` from now on.
  void Route(std::string host, std::uint16_t port);

  // Every request head received, CONNECT or not (others get 405).
  std::vector<ProxyRequest> Requests() const;
  void ClearRecords();

  // Closes all tunnels and joins every thread. Idempotent.
  void Stop();

 private:
  void Serve(int fd);
  void Relay(int client, int upstream) const;

  std::uint16_t targetPort_;
  std::atomic<bool> stopping_{false};  // ends the tunnels' relay loops
  mutable std::mutex mutex_;
  std::vector<ProxyRequest> requests_;
  std::map<std::string, std::uint16_t> routes_;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use the members above
};

// Points this process's HTTPS client at `proxy`, trusting the authorities
// of `caFile` alone: the other proxy and trust variables are unset. Before
// the client's first request, which reads them once.
void UseProxyInThisProcess(const ConnectProxy& proxy, const std::string& caFile);

}  // namespace testsupport
