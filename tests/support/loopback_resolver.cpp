// Preloaded into a process under test (LD_PRELOAD): the host names that
// LOOPBACK_HOSTS lists ("open.feishu.cn=44321,other.example=8443") resolve
// to 127.0.0.1 at the port given, so that the process reaches a local server
// directly, under the real host name (TLS checks it as usual), with no
// proxy in between. Every other name resolves as it would.
#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The port LOOPBACK_HOSTS gives `host`, if it lists it.
std::optional<std::string> LoopbackPort(std::string_view host) {
  const char* listed = std::getenv("LOOPBACK_HOSTS");
  std::string_view rest = listed != nullptr ? listed : "";
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && entry.substr(0, equals) == host) {
      return std::string(entry.substr(equals + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) {
  using Resolve = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto resolve = reinterpret_cast<Resolve>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr) {
    if (const auto port = LoopbackPort(node)) {
      return resolve("127.0.0.1", port->c_str(), hints, found);
    }
  }
  return resolve(node, service, hints, found);
}
