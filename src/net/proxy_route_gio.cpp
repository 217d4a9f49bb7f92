// The system's proxy for a URL on Linux: GIO's default resolver, the one the engine's own page
// loads go through (the desktop's settings, the environment's proxy variables, PAC where the
// system has a runner for it).
#include <gio/gio.h>

#include <string_view>

#include "net/network_policy.h"

namespace corvantis {
namespace {

// GIO names SOCKS proxies by protocol version; libcurl's forms with "h" let the proxy resolve
// the server's name, so that the client's own resolver is not needed behind it (as with CONNECT).
std::string curl_proxy(std::string_view uri) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos) return {};
  const std::string_view scheme = uri.substr(0, colon);
  const std::string_view rest = uri.substr(colon);
  if (scheme == "http" || scheme == "https") return std::string(uri);
  if (scheme == "socks" || scheme == "socks5") return "socks5h" + std::string(rest);
  if (scheme == "socks4a" || scheme == "socks4") return std::string(scheme) + std::string(rest);
  return {};  // a kind of proxy the transport cannot speak: not a way
}

}  // namespace

std::vector<ProxyChoice> proxy_route(const std::string& url) {
  if (network_policy().proxy_mode == ProxyMode::direct) return {ProxyChoice{}};
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  GError* error = nullptr;
  gchar** proxies = resolver != nullptr
                        ? g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error)
                        : nullptr;
  if (error != nullptr) g_error_free(error);
  std::vector<ProxyChoice> route;
  for (gchar** at = proxies; at != nullptr && *at != nullptr; ++at) {
    const std::string_view uri(*at);
    if (uri == "direct://") {
      route.push_back(ProxyChoice{});
    } else if (auto proxy = curl_proxy(uri); !proxy.empty()) {
      route.push_back(ProxyChoice{std::move(proxy)});
    }
  }
  g_strfreev(proxies);
  // A resolver that cannot tell, or names nothing usable, leaves the direct way.
  if (route.empty()) route.push_back(ProxyChoice{});
  return route;
}

}  // namespace corvantis
