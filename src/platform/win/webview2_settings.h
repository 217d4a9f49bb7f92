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

// PermissionRequested: the state to set, or none for the engine's own handling.
std::optional<int> permission_answer(bool grant_clipboard_read, int permission_kind);

// NavigationStarting for the top-level document. The first document given as text is let
// through without asking the handler (the engine reports it as a data: address); every other
// navigation, redirects included, is the handler's to decide.
class NavigationGate {
 public:
  void expect_initial_html() { initial_html_pending_ = true; }
  // True lets the navigation go on.
  bool decide(std::string_view uri, const WebViewHandlers& handlers);

 private:
  bool initial_html_pending_ = false;
};

// NavigationCompleted: a failed or cancelled navigation is not a loaded page.
std::optional<PageLoadEvent> completed_load(bool success);

// What evaluate_script does before the first document has loaded: such scripts would run in
// the engine's placeholder document and be lost with it, so they wait for the first load.
class EarlyScripts {
 public:
  // True when the script may run now; otherwise it was kept.
  bool admit(std::string_view script);
  // The first document loaded: what was kept, in order; later scripts run at once.
  std::vector<std::string> release();

 private:
  bool loaded_ = false;
  std::vector<std::string> kept_;
};

}  // namespace corvantis::win
