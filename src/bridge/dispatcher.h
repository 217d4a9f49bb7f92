#pragma once
// The UI thread's handler of every event: the only code that changes windows, web views and the
// shell's state after start-up.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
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
  // The release's download URL, digest and signed size are the install's; its version is not.
  std::function<void(EventLoopProxy proxy, ReleaseInfo release)> start_install;
  // A silent update that could not start and was taken back by its Setup: the version, while the
  // user has not been told (read once at start-up), and the note that they now have been.
  std::function<std::optional<std::string>()> untold_revert;
  std::function<void()> revert_told;
  // Posts ReconnectDue{generation} once `delay` has passed (a detached wait).
  std::function<void(EventLoopProxy proxy, std::chrono::milliseconds delay,
                     std::uint64_t generation)>
      start_reconnect_wait;
  // Posts NetworkChanged whenever the system says a network came up, for the process's life.
  std::function<void(EventLoopProxy proxy)> watch_network;
  // Posts ReleaseCheckDue once `delay` has passed (a detached wait).
  std::function<void(EventLoopProxy proxy, std::chrono::seconds delay)> start_release_check_wait;
};

// A spread for the daily release check, uniform over [0, DAILY_CHECK_SPREAD).
std::chrono::seconds random_daily_check_spread();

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
  // An access run is working (start-up starts the first); a retry meanwhile starts nothing, so
  // that a flood of retries cannot pile up threads until the process can make no more.
  bool access_running = false;

  // What the main web view shows, so that it can be shown again when its engine process fails:
  // the opening page (with the last status script run in it), a service page, or the opening page
  // while the exchange URL loads.
  bool opening_page_shown = true;
  enum class OpeningStatus { checking, retrying, error };
  OpeningStatus opening_status = OpeningStatus::checking;
  std::string opening_error;
  bool exchange_pending = false;
  // Runs the client starts by itself while the opening page shows a failure for want of the
  // network or of the service: after a wait that grows with each such failure in a row, or at
  // once when the system says the network changed. The user's retry and a success end the wait.
  EventLoopProxy reconnect_proxy;
  int reconnect_failures = 0;
  std::uint64_t reconnect_generation = 0;
  bool reconnect_waiting = false;
  std::string opening_hint;  // what the opening page says beside its status line
  std::chrono::steady_clock::time_point last_run_started{};
  // Failures of the main web view's engine in the last minute; the third stops the reloading.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  std::deque<std::chrono::steady_clock::time_point> engine_failures;
  // Web views whose engine keeps saying they do not answer: since when, and its latest report.
  struct Hang {
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point last;
  };
  std::map<WindowId, Hang> hangs;

  // The release checks after the start's: once more when the first access run succeeds if the
  // start's check found no network, and once a day, at a time spread over an hour so that an
  // office's clients do not ask together.
  bool release_check_after_access = false;
  bool release_rechecked_for_network = false;
  std::function<std::chrono::seconds()> daily_check_spread = random_daily_check_spread;

  // The self-update. `release` is the latest one announced and, once there, stays for good.
  EventLoopProxy install_proxy;  // cloned for each install worker
  std::optional<ReleaseInfo> release;
  bool page_ready = false;        // a trusted page has finished loading in the main web view
  bool update_announced = false;  // the "available" state has been pushed to the page
  bool update_installing = false;
  // The latest progress of the running install, for a page loaded again meanwhile.
  UpdateProgress install_progress;
  // The version whose update could not start and was taken back, until the page has said so.
  std::optional<std::string> revert_notice;

  EventLoopProxy overlay_proxy;
  // The link policy every web view follows (navigation and new-window handlers), handed down by
  // start-up, which owns it.
  std::function<WebViewHandlers()> link_policy;
  // Declared last so that the overlay goes before the main window when the state is dropped.
  std::optional<OverlayHandle> overlay;
};

// The waits before the runs the client starts by itself: the first, doubled each time up to the
// longest. A network change starts one at once, but not sooner than the gap after the last run
// began (a network that comes and goes must not start a run with each change).
inline constexpr std::chrono::seconds RECONNECT_FIRST_WAIT{5};
inline constexpr std::chrono::seconds RECONNECT_LONGEST_WAIT{300};
inline constexpr std::chrono::seconds RECONNECT_NETWORK_GAP{2};
std::chrono::seconds reconnect_wait(int failures_in_a_row);

// A running client checks for a release again after a day, and then once a day, each time later
// by a spread drawn anew from [0, DAILY_CHECK_SPREAD).
inline constexpr std::chrono::hours DAILY_CHECK_INTERVAL{24};
inline constexpr std::chrono::seconds DAILY_CHECK_SPREAD{3600};

// Before the engine's words on the opening page when a page of the service could not be loaded.
inline constexpr std::string_view PAGE_LOAD_FAILED_TEXT =
    "La page du service Corvantis n’a pas pu être chargée : ";

// Shown on the opening page, with the retry button, when the engine keeps failing.
inline constexpr std::string_view ENGINE_FAILED_MESSAGE =
    "L’affichage de Corvantis s’est interrompu plusieurs fois de suite.";
inline constexpr std::size_t ENGINE_FAILURES_TOLERATED = 2;  // within ENGINE_FAILURE_WINDOW
inline constexpr std::chrono::seconds ENGINE_FAILURE_WINDOW{60};
// A page that does not answer is busy and left to finish; one that has not answered for this long
// is taken as failed (reloaded, or the overlay closed). Reports further apart than the gap belong
// to separate hangs: the page answered in between.
inline constexpr std::chrono::seconds HANG_LIMIT{60};
inline constexpr std::chrono::seconds HANG_GAP{30};

void dispatch_event(ShellState& state, ShellEvent&& event, ControlFlow& flow);

}  // namespace corvantis
