// One TLS service at a host's real name, reached through a local CONNECT
// proxy that this process's HTTPS client is pointed at: for the in-process
// tests of a client of one service.
#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/connect_proxy.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace testsupport {

// The service at `host`, made at the first call: one service, at one host,
// per test process, as the client reads the proxy variables once.
inline TlsWebhook& ProcessWideTlsService(const std::string& host) {
  struct Site {
    std::string host;
    TestCa ca;
    TlsWebhook service;
    ConnectProxy proxy{0};

    explicit Site(const std::string& name) : host(name), service(ca.IssueServer(name)) {
      proxy.Route(name, service.Port());
      UseProxyInThisProcess(proxy, ca.CertFile());
    }
  };
  static Site site(host);
  if (site.host != host) throw std::logic_error("one TLS service per test process: " + site.host);
  return site.service;
}

}  // namespace testsupport
