#pragma once
// A URL parser following the WHATWG URL Standard (UTF-8 in, UTF-8 out).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis {

enum class UrlError {
  relative_url_without_base,
  relative_url_with_opaque_base,
  empty_host,
  invalid_port,
  invalid_domain_character,
  invalid_idna,
  invalid_ipv4,
  invalid_ipv6,
};

// Short lower-case description, the text callers show after their own message.
std::string_view describe(UrlError error);
// The error's name (e.g. "EmptyHost"), the short diagnostic form of start-up reports.
std::string_view error_name(UrlError error);

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // Getters named and shaped like the URL Standard's API (`protocol` ends in ':', `search` and
  // `hash` are empty or start with '?' / '#', `host` includes a non-default port).
  std::string href() const;
  std::string origin() const;  // ASCII serialization; "null" for an opaque origin
  std::string protocol() const { return scheme_ + ':'; }
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;
  const std::string& hostname() const { return host_; }  // IPv6 in brackets
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  std::optional<std::uint16_t> port() const { return port_; }
  std::string port_string() const;
  const std::string& pathname() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  std::string search() const;
  std::string hash() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  bool operator==(const Url&) const = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;  // serialized host
  std::optional<std::uint16_t> port_;
  // Non-opaque paths are kept serialized: every segment preceded by '/'.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser: `input` alone, or resolved against `base`.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// Reference resolution: `reference` against `base`.
inline std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view reference) {
  return parse_url(reference, &base);
}

}  // namespace corvantis
