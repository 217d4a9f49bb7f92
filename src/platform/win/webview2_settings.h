#pragma once
// What the WebView2 host decides, apart from the engine so it can be tested where no engine
// runs: the engine's arguments and settings, where its loader is, and how its events map onto
// the shell's handlers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace corvantis::win {

// The same for every web view of the process: one engine environment serves them all.
std::string_view engine_arguments();

// The oldest engine whose interfaces this host uses; older ones are refused by the loader.
std::string_view target_engine_version();

// The loader lives beside the executable.
std::filesystem::path loader_path(const std::filesystem::path& executable);

enum class EngineSwitch {
  dev_tools,
  zoom_control,
  status_bar,
  default_context_menus,
  browser_accelerator_keys,
};
struct EngineSetting {
  EngineSwitch name;
  bool enabled;
  friend bool operator==(const EngineSetting&, const EngineSetting&) = default;
};
// The engine settings every web view gets (the page's init script hides the context menu).
std::vector<EngineSetting> engine_settings();

// Defines window.ipc.postMessage over the engine's own message channel, in every document that
// has one, before the page's scripts. Added ahead of the web view's own init script.
std::string_view ipc_bridge_script();

// COREWEBVIEW2_COLOR of a web view's default background: transparent, or opaque black on
// Windows 7, whose engine cannot show a transparent one.
struct BackgroundColour {
  std::uint8_t a = 0;
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const BackgroundColour&, const BackgroundColour&) = default;
};
BackgroundColour transparent_background(unsigned os_major, unsigned os_minor);

// The environment variable the engine takes a new controller's first background colour from,
// before it paints anything (setting the colour on the controller afterwards leaves a first frame
// in the default white), and its value for `colour`: eight hex digits, alpha first.
inline constexpr wchar_t BACKGROUND_VARIABLE[] = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
std::wstring background_variable_value(BackgroundColour colour);

// PermissionRequested: the state to set, or none for the engine's own handling. Clipboard reads
// go to the handler with the requesting content's origin (the engine gives no URL of it).
std::optional<int> permission_answer(int permission_kind, std::string_view requester_origin,
                                     const WebViewHandlers& handlers);

// DownloadStarting: the name the engine would save it under, from the path it proposes.
std::string proposed_download_name(std::string_view engine_path);
// StateChanged of a download: whether it was saved, once it has ended (interrupted: false).
std::optional<bool> download_outcome(int download_state);

// NavigationStarting for the top-level document. The first document given as text is the
// navigation the shell itself started with NavigateToString: the next one to start, whatever
// address the engine reports for it (Microsoft documents only that its origin is about:blank), is
// let through without asking the handler, and only that one. Every other navigation, redirects
// included, is the handler's to decide.
class NavigationGate {
 public:
  // The shell handed the engine its first document as text.
  void expect_initial_html() { initial_html_pending_ = true; }
  // The shell asked for an address: a text document that has not started yet is superseded.
  void expect_navigation() { initial_html_pending_ = false; }
  // True lets the navigation go on. A navigation the user started is never the shell's own.
  bool decide(std::string_view uri, bool user_initiated, const WebViewHandlers& handlers);

 private:
  bool initial_html_pending_ = false;
};

// ProcessFailed: whether the failure leaves the web view without its document (the browser
// process or the document's renderer ended). A renderer that stopped answering still holds it
// (a busy page; reported apart), and frames' own renderers, the GPU process and helper
// processes come back by themselves.
bool leaves_view_without_document(int process_failed_kind);

// NavigationCompleted: a failed or cancelled navigation is not a loaded page.
std::optional<PageLoadEvent> completed_load(bool success);

// A failed navigation's COREWEBVIEW2_WEB_ERROR_STATUS as the shell's kind of failure, with its
// words; none for a navigation stopped on purpose or a failure that is not the network's.
struct NavigationFailure {
  HttpErrorKind kind;
  std::string description;
};
std::optional<NavigationFailure> navigation_failure(int web_error_status);

// What evaluate_script does before the first document has loaded: such scripts would run in
// the engine's placeholder document and be lost with it, so they wait for the first load.
class EarlyScripts {
 public:
  // True when the script may run now; otherwise it was kept.
  bool admit(std::string_view script);
  // The first document loaded: what was kept, in order; later scripts run at once.
  std::vector<std::string> release();
  // A new document replaces the one shown: scripts wait for it again.
  void hold() { loaded_ = false; }

 private:
  bool loaded_ = false;
  std::vector<std::string> kept_;
};

}  // namespace corvantis::win
