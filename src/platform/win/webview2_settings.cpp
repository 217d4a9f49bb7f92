#include "platform/win/webview2_settings.h"

#include "platform/win/webview2_abi.h"

#include <utility>

namespace corvantis::win {

std::string_view engine_arguments() {
  return "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
         "--autoplay-policy=no-user-gesture-required";
}

// AreBrowserAcceleratorKeysEnabled, the newest setting used, arrived with this engine.
std::string_view target_engine_version() { return "92.0.902.49"; }

std::filesystem::path loader_path(const std::filesystem::path& executable) {
  return executable.parent_path() / L"WebView2Loader.dll";
}

std::vector<EngineSetting> engine_settings() {
  return {
      {EngineSwitch::dev_tools, false},
      {EngineSwitch::zoom_control, false},
      {EngineSwitch::status_bar, false},
      {EngineSwitch::default_context_menus, true},
      {EngineSwitch::browser_accelerator_keys, false},
  };
}

std::string_view ipc_bridge_script() {
  return R"js((function () {
  var channel = window.chrome && window.chrome.webview;
  if (!channel || window.ipc) return;
  var ipc = Object.freeze({
    postMessage: function (message) { channel.postMessage(String(message)); }
  });
  Object.defineProperty(window, 'ipc', { value: ipc, enumerable: true });
})();)js";
}

BackgroundColour transparent_background(unsigned os_major, unsigned os_minor) {
  const bool windows_7 = os_major == 6 && os_minor == 1;
  return BackgroundColour{static_cast<std::uint8_t>(windows_7 ? 255 : 0), 0, 0, 0};
}

std::wstring background_variable_value(BackgroundColour colour) {
  constexpr std::wstring_view DIGITS = L"0123456789ABCDEF";
  std::wstring value;
  for (const std::uint8_t part : {colour.a, colour.r, colour.g, colour.b}) {
    value += DIGITS[part >> 4];
    value += DIGITS[part & 0x0F];
  }
  return value;
}

std::optional<int> permission_answer(int permission_kind, std::string_view requester_origin,
                                     const WebViewHandlers& handlers) {
  if (permission_kind != wv2::PERMISSION_CLIPBOARD_READ || !handlers.clipboard_read) {
    return std::nullopt;
  }
  if (!handlers.clipboard_read(SourceDocument{std::string(requester_origin), std::nullopt})) {
    return std::nullopt;
  }
  return wv2::PERMISSION_STATE_ALLOW;
}

std::string proposed_download_name(std::string_view engine_path) {
  const std::size_t separator = engine_path.find_last_of("\\/");
  return std::string(separator == std::string_view::npos ? engine_path
                                                         : engine_path.substr(separator + 1));
}

std::optional<bool> download_outcome(int download_state) {
  if (download_state == wv2::DOWNLOAD_STATE_COMPLETED) return true;
  if (download_state == wv2::DOWNLOAD_STATE_INTERRUPTED) return false;
  return std::nullopt;
}

bool NavigationGate::decide(std::string_view uri, bool user_initiated,
                            const WebViewHandlers& handlers) {
  const bool initial_html = std::exchange(initial_html_pending_, false) && !user_initiated;
  if (initial_html) return true;
  return !handlers.navigation || handlers.navigation(uri);
}

bool leaves_view_without_document(int process_failed_kind) {
  return process_failed_kind == wv2::PROCESS_FAILED_BROWSER_PROCESS_EXITED ||
         process_failed_kind == wv2::PROCESS_FAILED_RENDER_PROCESS_EXITED;
}

std::optional<PageLoadEvent> completed_load(bool success) {
  if (!success) return std::nullopt;
  return PageLoadEvent::finished;
}

std::optional<NavigationFailure> navigation_failure(int web_error_status) {
  // The values of COREWEBVIEW2_WEB_ERROR_STATUS, in Microsoft's order.
  switch (web_error_status) {
    case 1:  // certificate common name is incorrect
    case 2:  // certificate expired
    case 4:  // certificate revoked
    case 5:  // certificate is invalid
      return NavigationFailure{HttpErrorKind::untrusted_certificate,
                               "the server's certificate is not trusted"};
    case 6: return NavigationFailure{HttpErrorKind::no_connection, "the server is unreachable"};
    case 12:
      return NavigationFailure{HttpErrorKind::no_connection,
                               "a connection to the server could not be made"};
    case 13:
      return NavigationFailure{HttpErrorKind::name_not_resolved,
                               "the server's name could not be resolved"};
    case 7: return NavigationFailure{HttpErrorKind::no_answer, "the connection timed out"};
    case 8: return NavigationFailure{HttpErrorKind::no_answer, "the server's answer is not valid"};
    case 9: return NavigationFailure{HttpErrorKind::no_answer, "the connection was aborted"};
    case 10: return NavigationFailure{HttpErrorKind::no_answer, "the connection was reset"};
    case 11:
      return NavigationFailure{HttpErrorKind::no_answer, "the connection to the network was lost"};
    case 18:
      return NavigationFailure{HttpErrorKind::proxy_authentication,
                               "the proxy asks for an identification"};
    default:
      // 0 unknown, 3 a client certificate, 14 cancelled, 15 a redirect, 16 unexpected, 17 the
      // server's own authentication: not the network's to heal.
      return std::nullopt;
  }
}

bool EarlyScripts::admit(std::string_view script) {
  if (loaded_) return true;
  kept_.emplace_back(script);
  return false;
}

std::vector<std::string> EarlyScripts::release() {
  loaded_ = true;
  return std::exchange(kept_, {});
}

}  // namespace corvantis::win
