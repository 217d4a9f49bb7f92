#pragma once
// How the client's own requests reach the network, as the machine's administrator decided it
// (the managed policy, read once at start). Set before any request is made and only read
// afterwards, from any thread.
#include <string>
#include <vector>

namespace corvantis {

enum class ProxyMode {
  system,  // the proxy the system names for each URL, as the engine's own page loads take it
  direct,  // no proxy, whatever the system says
};

struct NetworkPolicy {
  ProxyMode proxy_mode = ProxyMode::system;
  // Server certificates may also chain to a root the machine itself trusts (what a network that
  // re-signs TLS needs); otherwise the built-in roots alone decide.
  bool trust_system_roots = false;
};

void set_network_policy(const NetworkPolicy& policy);
NetworkPolicy network_policy();

// One way to the server: direct (empty `proxy`) or through a proxy, given as a URL
// ("http://host:port", "socks5h://host:port"), possibly with the credentials the setting carries.
struct ProxyChoice {
  std::string proxy;
  bool direct() const { return proxy.empty(); }
};

// The ways to try for `url`, in order, as the system names them under the policy. A list of
// proxies only ends with a direct way when the system names one; the transport adds its own once
// direct attempt when every named proxy was out of reach.
std::vector<ProxyChoice> proxy_route(const std::string& url);

// A proxy as it may be shown: scheme, host and port, never its credentials.
std::string shown_proxy(const std::string& proxy);

}  // namespace corvantis
