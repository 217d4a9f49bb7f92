#include "net/network_policy.h"

#include <atomic>

#include "net/url.h"

namespace corvantis {
namespace {

std::atomic<ProxyMode> proxy_mode{ProxyMode::system};
std::atomic<bool> trust_system_roots{false};

}  // namespace

void set_network_policy(const NetworkPolicy& policy) {
  proxy_mode.store(policy.proxy_mode);
  trust_system_roots.store(policy.trust_system_roots);
}

NetworkPolicy network_policy() { return {proxy_mode.load(), trust_system_roots.load()}; }

std::string shown_proxy(const std::string& proxy) {
  // WinHTTP names a proxy "host:port", an HTTP proxy.
  auto parsed = parse_url(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
  if (!parsed) return "(unreadable proxy address)";
  return parsed->scheme() + "://" + parsed->host();
}

}  // namespace corvantis
