// The redirect loop and the public entry points, over the platform's single request.
#include <algorithm>
#include <charconv>

#include "net/https_transport.h"

namespace corvantis {
namespace https {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

HttpError failure(HttpErrorKind kind, std::string_view url, std::string_view name,
                  std::string_view detail, std::string_view cause) {
  std::string out;
  if (!url.empty()) {
    out.append(url);
    out.append(": ");
  }
  out.append(name);
  if (!detail.empty()) {
    out.append(": ");
    out.append(detail);
  }
  // libcurl's own message often ends with the one its code gives ("Failed to connect to … after
  // 0 ms: Couldn't connect to server"): each thing is said once.
  if (!detail.empty() && cause.size() > detail.size() + 2 && cause.ends_with(detail) &&
      cause.substr(cause.size() - detail.size() - 2, 2) == ": ") {
    cause.remove_suffix(detail.size() + 2);
  }
  if (!cause.empty() && cause != detail) {
    out.append(": ");
    out.append(cause);
  }
  HttpError error;
  error.description = std::move(out);
  error.kind = kind;
  return error;
}

HttpError stalled(std::string_view url, std::chrono::seconds limit) {
  return failure(HttpErrorKind::no_answer, url, "Network Error",
                 "no data received for " + std::to_string(limit.count()) + " s");
}

HttpError tunnel_refused(std::string_view url, int status) {
  const HttpErrorKind kind = status == 407 ? HttpErrorKind::proxy_authentication
                             : status == 502 || status == 503 || status == 504
                                 ? HttpErrorKind::no_answer
                                 : HttpErrorKind::proxy_refused;
  const std::string detail =
      status == 407 ? "the proxy asks for an identification (407)"
                    : "the proxy refused the connection (" + std::to_string(status) + ")";
  return failure(kind, url, "Connection Failed", detail);
}

void name_the_proxy(HopResult& result, const ProxyChoice& way) {
  if (result.error && !way.direct()) {
    result.error->description += " (through the proxy " + shown_proxy(way.proxy) + ")";
  }
}

HopResult perform_hop(const Hop& hop, BodySink& sink) {
  std::vector<ProxyChoice> route = proxy_route(hop.url->href());
  if (std::ranges::none_of(route, &ProxyChoice::direct)) route.push_back(ProxyChoice{});
  HopResult result;
  for (const auto& way : route) {
    bool out_of_reach = false;
    result = attempt_hop(hop, sink, way, out_of_reach);
    if (!out_of_reach) break;
  }
  return result;
}

bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303; }

std::optional<std::uint64_t> declared_length(const std::vector<HttpHeader>& headers) {
  // A Content-Length of an encoded body counts encoded bytes, not the ones the sink receives.
  if (const auto* encoding = find_header(headers, "Content-Encoding");
      encoding != nullptr && !trim(*encoding).empty() &&
      !equals_ignoring_case(trim(*encoding), "identity")) {
    return std::nullopt;
  }
  const auto* length = find_header(headers, "Content-Length");
  if (length == nullptr) return std::nullopt;
  // An optional single "+", then decimal digits only, within 64 bits.
  auto text = trim(*length);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace https

namespace {

using https::Cut;
using https::failure;

constexpr int MAX_REDIRECTS = 5;

struct Answer {
  int status = 0;
  std::string url;
  std::vector<HttpHeader> headers;
};

std::expected<Answer, HttpError> run(const HttpRequest& request, BodySink& sink) {
  auto parsed = parse_url(request.url);
  if (!parsed)
    return std::unexpected(
        failure(HttpErrorKind::request, request.url, "Bad URL", describe(parsed.error())));
  Url current = std::move(*parsed);
  if (current.scheme() != "https") {
    return std::unexpected(
        failure(HttpErrorKind::request, current.href(), "Unknown Scheme", "only https is allowed"));
  }
  const std::string first_url = current.href();

  std::string method = request.method;
  std::vector<HttpHeader> headers = request.headers;
  const std::string* body = request.body ? &*request.body : nullptr;

  for (int redirects = 0;; ++redirects) {
    const std::string url = current.href();
    https::HopResult result = https::perform_hop(
        https::Hop{&current, method, &headers, body, request.stall_timeout}, sink);

    switch (result.cut) {
      case Cut::by_sink: {
        HttpError error = failure(HttpErrorKind::stopped, url, "Network Error",
                                  "transfer stopped by the receiver");
        error.stopped_by_sink = true;
        return std::unexpected(std::move(error));
      }
      case Cut::failure_status: {
        std::string description = url + ": status code " + std::to_string(result.status);
        if (redirects > 0) description += " (redirected from " + first_url + ")";
        HttpError error;
        error.description = std::move(description);
        error.kind = HttpErrorKind::status;
        error.status = result.status;
        error.headers = std::move(result.headers);
        return std::unexpected(std::move(error));
      }
      case Cut::redirect: {
        const auto* location = https::find_header(result.headers, "Location");
        const std::string code = std::to_string(result.status);
        if (location == nullptr || https::trim(*location).empty()) {
          return std::unexpected(failure(HttpErrorKind::request, url, "Bad Header",
                                         "redirect " + code + " without a Location"));
        }
        const std::string_view target = https::trim(*location);
        auto next = resolve_url(current, target);
        if (!next) {
          return std::unexpected(failure(
              HttpErrorKind::request, url, "Bad Header",
              "redirect " + code + " to an unusable Location \"" + std::string(target) + "\"",
              describe(next.error())));
        }
        if (next->scheme() != "https") {
          return std::unexpected(failure(HttpErrorKind::request, url, "Unknown Scheme",
                                         "redirect to " + next->href(), "only https is allowed"));
        }
        if (redirects == MAX_REDIRECTS) {
          return std::unexpected(failure(
              HttpErrorKind::request, url, "Too Many Redirects",
              "more than " + std::to_string(MAX_REDIRECTS) + " redirects from " + first_url));
        }
        current = std::move(*next);
        method = "GET";
        body = nullptr;
        std::erase_if(headers, [](const HttpHeader& header) {
          return https::equals_ignoring_case(header.name, "Content-Type") ||
                 https::equals_ignoring_case(header.name, "Content-Length");
        });
        continue;
      }
      case Cut::none: break;
    }
    if (result.error) return std::unexpected(std::move(*result.error));
    if (result.status < 200) {
      return std::unexpected(
          failure(HttpErrorKind::request, url, "Bad Status", "no usable status line"));
    }
    return Answer{result.status, url, std::move(result.headers)};
  }
}

}  // namespace

std::expected<int, HttpError> https_stream(const HttpRequest& request, BodySink& sink) {
  auto answer = run(request, sink);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->status;
}

std::expected<HttpResponse, HttpError> https_fetch(const HttpRequest& request) {
  HttpResponse response;
  bool too_long = false;
  BodySink sink{
      .on_start = nullptr,
      .on_data =
          [&response, &too_long, limit = request.body_limit](std::string_view block) {
            if (limit && block.size() > *limit - response.body.size()) {
              too_long = true;
              return false;
            }
            response.body.append(block);
            return true;
          },
  };
  auto answer = run(request, sink);
  if (!answer) {
    // The client names the stop; the reason is the limit's, in the client's "cause" position.
    if (too_long) {
      answer.error().description +=
          ": body larger than " + std::to_string(*request.body_limit) + " bytes";
    }
    return std::unexpected(std::move(answer.error()));
  }
  response.status = answer->status;
  response.url = std::move(answer->url);
  response.headers = std::move(answer->headers);
  return response;
}

}  // namespace corvantis
