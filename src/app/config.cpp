#include "app/config.h"

#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
namespace {

// The variable as UTF-16, the environment's own form (the narrow CRT copy would be in the ANSI
// code page); absent, or not valid Unicode, reads as unset.
std::optional<std::string> environment_value(std::string_view name) {
  const std::wstring wide_name(name.begin(), name.end());  // ASCII
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);
  }
  if (value.empty()) return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                          static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                      text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

std::expected<ServiceConfig, ConfigError> load_service_config() {
  const auto value = environment_value(CORVANTIS_BASE);
  return service_config_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}
#else
std::expected<ServiceConfig, ConfigError> load_service_config() {
  const std::string name(CORVANTIS_BASE);
  const char* value = std::getenv(name.c_str());
  return service_config_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}
#endif

std::expected<Url, UrlError> service_url(const ServiceConfig& config, std::string_view reference) {
  return resolve_url(config.base_url, reference);
}

}  // namespace corvantis
