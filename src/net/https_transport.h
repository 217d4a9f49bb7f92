#pragma once
// What the HTTPS client's transports share (libcurl on Linux, WinHTTP on Windows): header and
// error helpers, and the one request without redirects that each transport performs. The redirect
// loop, https_fetch and https_stream are written once on top of it (https_client_common.cpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/https_client.h"
#include "net/network_policy.h"
#include "net/url.h"

namespace corvantis::https {

bool equals_ignoring_case(std::string_view a, std::string_view b);
std::string_view trim(std::string_view text);
const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name);
// "<url>: <name>: <detail>: <cause>", leaving out what is empty (and a cause equal to the
// detail); `name` is the kind as the description spells it ("Dns Failed", "Connection Failed"…).
HttpError failure(HttpErrorKind kind, std::string_view url, std::string_view name,
                  std::string_view detail, std::string_view cause = {});
// 301, 302 and 303 are followed; 307 and 308 are answers.
bool is_followed_redirect(int status);
// The body length a sink may expect: the Content-Length of an unencoded body.
std::optional<std::uint64_t> declared_length(const std::vector<HttpHeader>& headers);

// Why a request ended before its whole body was read.
enum class Cut { none, failure_status, redirect, by_sink };

struct Hop {
  const Url* url;
  std::string method;
  const std::vector<HttpHeader>* headers;
  const std::string* body;  // null: none
  std::optional<std::chrono::seconds> stall_timeout;
};

// The failure of a transfer that received nothing for `limit` once connected.
HttpError stalled(std::string_view url, std::chrono::seconds limit);

struct HopResult {
  Cut cut = Cut::none;
  int status = 0;  // 0: no usable status line
  std::vector<HttpHeader> headers;
  std::optional<HttpError> error;  // the transport failed (a cut takes precedence)
};

// One request, redirects not followed, over each way the system names for its URL in order while
// the proxy tried cannot be reached, then, when none could be, once direct: the final answer's
// headers decide the cut; a body below 400 that is not a followed redirect goes to the sink.
HopResult perform_hop(const Hop& hop, BodySink& sink);

// One try of a request over one way, on the platform's transport. `out_of_reach` tells that the
// proxy named by `way` could not be reached at all (its name unknown, nobody at its address), so
// that nothing was sent.
HopResult attempt_hop(const Hop& hop, BodySink& sink, const ProxyChoice& way, bool& out_of_reach);

// The failure of a proxy that answered CONNECT with `status` (not 2xx): the server was never
// asked. A gateway's "the server does not answer" is the server's trouble; anything else is the
// proxy's own refusal.
HttpError tunnel_refused(std::string_view url, int status);

// What a failure through a proxy adds to its description: which proxy, never its credentials.
void name_the_proxy(HopResult& result, const ProxyChoice& way);

}  // namespace corvantis::https
