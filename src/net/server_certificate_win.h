#pragma once
// What the WinHTTP client checks of a server's certificate before it sends a request: a chain up
// to one of the built-in roots (and no other), valid for the host it asked for.
#include <optional>
#include <string>

#include "net/url.h"

namespace corvantis {

struct ServerName {
  std::wstring host;    // the host as WinHTTP connects to it (IPv6 without brackets)
  std::string address;  // an IP host's 4 or 16 bytes; empty for a domain
};

// The name the certificate of `url`'s server must carry; absent when an IP host does not read.
std::optional<ServerName> server_name(const Url& url);

// Why the certificate the server presented on the WinHTTP request `request` is refused, or empty
// when it is accepted.
std::string check_server_certificate(void* request, const ServerName& name);

}  // namespace corvantis
