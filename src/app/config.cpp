#include "app/config.h"

#include <cstdlib>

#include "net/utf8.h"

namespace corvantis {

namespace {

ConfigError quoted_error(std::string_view message) {
  return ConfigError{std::string(message), '"' + std::string(message) + '"'};
}

}  // namespace

std::expected<ServiceConfig, ConfigError> service_config_from(
    std::optional<std::string_view> value) {
  std::string_view text = value && is_valid_utf8(*value) ? *value : DEFAULT_BASE_URL;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);

  auto url = parse_url(text);
  if (!url) {
    return std::unexpected(
        ConfigError{std::string(describe(url.error())), std::string(error_name(url.error()))});
  }
  // The host test comes first, so a host-less URL is reported as such whatever its scheme.
  if (url->host_kind() == HostKind::none || url->host_kind() == HostKind::empty) {
    return std::unexpected(quoted_error("CORVANTIS_BASE doit contenir un domaine valide"));
  }
  if (url->scheme() != "https") {
    return std::unexpected(quoted_error("CORVANTIS_BASE doit utiliser HTTPS en production"));
  }
  std::string origin = url->origin();
  return ServiceConfig{std::move(*url), std::move(origin)};
}

std::expected<ServiceConfig, ConfigError> load_service_config() {
  const std::string name(CORVANTIS_BASE);
  const char* value = std::getenv(name.c_str());
  return service_config_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::expected<Url, UrlError> service_url(const ServiceConfig& config, std::string_view reference) {
  return resolve_url(config.base_url, reference);
}

}  // namespace corvantis
