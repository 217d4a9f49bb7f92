#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "net/url.h"

namespace corvantis {

// Name of the environment variable that overrides DEFAULT_BASE_URL.
inline constexpr std::string_view CORVANTIS_BASE = "CORVANTIS_BASE";

// Which service deployment this process talks to; decided once at start-up, then only read.
struct ServiceConfig {
  Url base_url;                // https, always with a host
  std::string trusted_origin;  // ASCII serialization of base_url's origin
};

struct ConfigError {
  std::string message;
  // The form a start-up failure report prints: the message in double quotes, or the URL
  // parser's error name.
  std::string diagnostic;
};

// Reads CORVANTIS_BASE from the environment and validates it (or the built-in default).
std::expected<ServiceConfig, ConfigError> load_service_config();

// The same rules on a raw environment value: nullopt when the variable is absent. Bytes that are
// not UTF-8 count as absent, like an unpaired surrogate on Windows.
std::expected<ServiceConfig, ConfigError> service_config_from(
    std::optional<std::string_view> value);

// `reference` resolved against the configured base URL.
std::expected<Url, UrlError> service_url(const ServiceConfig& config, std::string_view reference);

}  // namespace corvantis
