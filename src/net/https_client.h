#pragma once
// HTTPS requests with the client's fixed settings: a new connection per request, connect
// time-out 30 s and no other time-out unless the request sets a stall limit, the proxy the
// system names for the URL (network_policy.h; a proxy that cannot be reached: once direct), our own
// redirect loop (301/302/303 become a GET of the Location, 307/308 are returned as the answer, at
// most 5 redirects), gzip offered and decoded, "*/*" as Accept unless the caller sets one, server
// certificates checked against the built-in roots (and the machine's, where the policy says so).
// A final status of 400 or above is a failure whose body is not read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // absolute https URL
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;
  // Once connected, a transfer that receives nothing for this long fails ("Network Error", "no
  // data received for N s"); a slow answer that keeps coming is never cut. Unset: no limit.
  std::optional<std::chrono::seconds> stall_timeout;
  // https_fetch only: a decoded body longer than this fails as soon as it passes the limit, with
  // ": body larger than N bytes" after the client's description.
  std::optional<std::size_t> body_limit;
};

struct HttpResponse {
  int status = 0;
  std::string url;  // after redirects
  std::vector<HttpHeader> headers;
  std::string body;  // decoded
};

// What went wrong, as the transport knows it: callers decide on this, never on the text.
enum class HttpErrorKind {
  request,                // the request or an answer broke the rules (bad URL, scheme, header,
                          // status line, too many redirects)
  name_not_resolved,      // the server's name (or the proxy's, with no way around it) is unknown
  no_connection,          // nobody took the connection
  no_answer,              // connected, and then nothing usable came, or the connection broke
  proxy_refused,          // the proxy would not open the way to the server
  proxy_authentication,   // the proxy asks for an identification the client cannot give (407)
  untrusted_certificate,  // the server's certificate chains to no root the client trusts
  status,                 // the server answered 400 or above
  stopped,                // the body sink asked to stop
};

struct HttpError {
  // "<url>: status code N (redirected from <first url>)" or
  // "<url>: <Kind>: <detail>: <cause>" (Kind: "Bad URL", "Unknown Scheme", "Dns Failed",
  // "Connection Failed", "Too Many Redirects", "Bad Status", "Bad Header", "Network Error").
  std::string description;
  HttpErrorKind kind = HttpErrorKind::request;
  std::optional<int> status;        // set for the status form
  std::vector<HttpHeader> headers;  // the status form's answer headers (a rate limit's, say)
  bool stopped_by_sink = false;     // the body sink asked to stop
};

// Receives the body of a final answer below 400 as it arrives.
struct BodySink {
  // Once, before any data: the final status and the Content-Length when the server sent one for
  // an unencoded body (a gzip body's length counts encoded bytes, not the decoded ones delivered).
  // Returning false stops the transfer.
  std::function<bool(int status, std::optional<std::uint64_t> content_length)> on_start;
  // Each decoded block in order; returning false stops the transfer.
  std::function<bool(std::string_view block)> on_data;
};

// The whole answer in memory.
std::expected<HttpResponse, HttpError> https_fetch(const HttpRequest& request);

// The answer streamed to `sink`; returns the final status.
std::expected<int, HttpError> https_stream(const HttpRequest& request, BodySink& sink);

// The PEM bundle embedded at build time that server certificates are verified against.
std::string_view builtin_root_certificates();

}  // namespace corvantis
