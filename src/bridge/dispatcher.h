#pragma once
// The UI thread's handler of every event: the only code that changes windows, web views and the
// shell's state after start-up.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/events.h"
#include "bridge/overlay.h"
#include "net/url.h"
#include "platform/window_shell.h"

namespace corvantis {

// Each starts a detached worker and returns at once; tests put recorders in their place.
struct Workers {
  std::function<void(EventLoopProxy proxy, Url base_url)> start_access;
  // `base_url` serves builds whose release feed is the service's own (see updater/release_check.h).
  std::function<void(EventLoopProxy proxy, Url base_url)> start_release_check;
  std::function<void(EventLoopProxy proxy, std::string installer_url, std::string sha256)>
      start_install;
};

struct ShellState {
  WindowShell* shell = nullptr;  // creates further windows
  System* system = nullptr;
  EventLoopProxy retry_proxy;
  Url base_url;
  std::string trusted_origin;
  WebViewContext web_view_context;
  // Declared before the web view so that the web view is closed first.
  std::unique_ptr<Window> main_window;
  std::unique_ptr<WebView> main_web_view;
  Workers workers;
  bool loop_started = false;

  // The self-update. `release` is the latest one announced and, once there, stays for good.
  EventLoopProxy install_proxy;  // cloned for each install worker
  std::optional<ReleaseInfo> release;
  bool page_ready = false;        // a trusted page has finished loading in the main web view
  bool update_announced = false;  // the "available" state has been pushed to the page
  bool update_installing = false;

  EventLoopProxy overlay_proxy;
  // Declared last so that the overlay goes before the main window when the state is dropped.
  std::optional<OverlayHandle> overlay;
};

void dispatch_event(ShellState& state, ShellEvent&& event, ControlFlow& flow);

}  // namespace corvantis
