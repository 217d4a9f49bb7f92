#pragma once
// Host parsing and serialization for the URL parser.
#include <expected>
#include <string>
#include <string_view>

#include "net/url.h"

namespace corvantis {

struct ParsedHost {
  HostKind kind = HostKind::none;
  std::string serialized;  // IPv6 includes its brackets
};

// `opaque` is true for URLs of non-special schemes, whose hosts are kept (percent-encoded) as
// written rather than treated as domains.
std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool opaque);

}  // namespace corvantis
