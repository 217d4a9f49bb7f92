#include "bridge/dispatcher.h"

#include <algorithm>
#include <random>
#include <type_traits>

#include "bridge/page_bridge.h"
#include "updater/update_policy.h"

namespace corvantis {
namespace {

// The status scripts run in whatever document is shown; the last status is also what the opening
// page shows again if it has to be made anew.
void show_error(ShellState& state, std::string message) {
  show_access_error(*state.main_web_view, message);
  state.opening_status = ShellState::OpeningStatus::error;
  state.opening_error = std::move(message);
}

void show_retrying(ShellState& state) {
  show_retrying_status(*state.main_web_view);
  state.opening_status = ShellState::OpeningStatus::retrying;
}

// The opening page's line beside the status, kept for an opening page made anew.
void set_hint(ShellState& state, std::string hint) {
  if (state.opening_page_shown) show_opening_hint(*state.main_web_view, hint);
  state.opening_hint = std::move(hint);
}

// At most one run at a time; its AccessResult ends it, and every run posts exactly one.
void start_access_run(ShellState& state) {
  if (state.access_running) return;
  state.access_running = true;
  state.last_run_started = state.clock();
  state.workers.start_access(state.retry_proxy, state.base_url);
}

// A wait that was running is void from now on; the opening page no longer announces it.
void end_reconnect_wait(ShellState& state) {
  if (!state.reconnect_waiting) return;
  state.reconnect_waiting = false;
  ++state.reconnect_generation;
  set_hint(state, "");
}

void wait_to_reconnect(ShellState& state, AccessTrouble trouble) {
  if (!state.workers.start_reconnect_wait) return;
  ++state.reconnect_failures;
  const auto wait = reconnect_wait(state.reconnect_failures);
  state.reconnect_waiting = true;
  ++state.reconnect_generation;
  state.workers.start_reconnect_wait(state.reconnect_proxy, wait, state.reconnect_generation);
  set_hint(state, opening_hint(trouble, wait));
}

// The client's own retry: as the user's, from the opening page only.
void reconnect_now(ShellState& state) {
  if (!state.reconnect_waiting || state.access_running) return;
  if (!state.opening_page_shown || state.exchange_pending) return;
  end_reconnect_wait(state);
  show_retrying(state);
  start_access_run(state);
}

void schedule_daily_check(ShellState& state) {
  if (!state.workers.start_release_check || !state.workers.start_release_check_wait) return;
  state.workers.start_release_check_wait(
      state.retry_proxy, std::chrono::duration_cast<std::chrono::seconds>(DAILY_CHECK_INTERVAL) +
                             state.daily_check_spread());
}

void check_release_again(ShellState& state) {
  if (state.workers.start_release_check) {
    state.workers.start_release_check(state.retry_proxy, state.base_url);
  }
}

// What follows a failure shown on the opening page: a try of the client's own when the trouble
// may heal, its hint in every case.
void after_failure(ShellState& state, AccessTrouble trouble) {
  // A refusal by the service, or a fault of the key or of its answer, waits for the user.
  if (tried_again_by_itself(trouble)) {
    wait_to_reconnect(state, trouble);
  } else if (tried_again_on_network_change(trouble) && state.workers.watch_network) {
    // No timer: the same network would refuse again. Another one may not.
    state.reconnect_waiting = true;
    ++state.reconnect_generation;
    set_hint(state, opening_hint(trouble, std::nullopt, true));
  } else {
    set_hint(state, opening_hint(trouble, std::nullopt));
  }
}

void on_access_result(ShellState& state, AccessResult& event) {
  state.access_running = false;
  if (!event.result) {
    show_error(state, std::move(event.result.error()));
    if (!state.opening_page_shown || state.exchange_pending) return;
    after_failure(state, event.trouble);
    return;
  }
  // The failures in a row end with a page that loads (PageReady), not with this: an exchange
  // page that then fails to load must not bring the next try back to the shortest wait.
  end_reconnect_wait(state);
  // The start's release check found no network; this run just found one.
  if (state.release_check_after_access) {
    state.release_check_after_access = false;
    check_release_again(state);
  }
  // Whether the navigation proceeds is the navigation policy's decision, not ours.
  if (auto started = state.main_web_view->navigate(*event.result); !started) {
    show_error(state, started.error());
    return;
  }
  state.exchange_pending = true;
}

// A request that is not the service's counts only from the opening page: while it is shown and
// before the exchange page starts loading (whose frames could be anyone). A request while a run
// works changes nothing (that run's result is on its way). The count of engine failures stays:
// retrying must not restart a loop of crashes. The status line is the opening page's: a service
// page's own is never written.
void on_retry(ShellState& state, const RetryAppAccess& event) {
  const bool opening = state.opening_page_shown && !state.exchange_pending;
  if (!event.from_service && !opening) return;
  if (state.access_running) {
    // An error shown while a run works (the engine failed meanwhile): the user sees their retry
    // taken, and the run's result follows.
    if (opening && state.opening_status == ShellState::OpeningStatus::error) show_retrying(state);
    return;
  }
  if (opening) show_retrying(state);
  end_reconnect_wait(state);
  start_access_run(state);
}

void show_opening_page(ShellState& state) {
  state.main_web_view->show_html(opening_page_html());
  state.opening_page_shown = true;
}

// The engine process behind a web view is gone. The overlay simply closes (its page may open it
// again). The main web view comes back with what it showed: the service page reloaded, or the
// opening page made anew in its last state; an exchange that was loading is given up for a new
// access run, since its single-use address may be spent. A third failure within a minute stops
// this and leaves the opening page's error line and retry button.
void on_web_view_failed(ShellState& state, WindowId window) {
  if (state.overlay && window == state.overlay->window->id()) {
    close_overlay(state);
    return;
  }
  if (window != state.main_window->id()) return;
  if (state.overlay) close_overlay(state);
  const auto now = state.clock();
  while (!state.engine_failures.empty() &&
         now - state.engine_failures.front() >= ENGINE_FAILURE_WINDOW) {
    state.engine_failures.pop_front();
  }
  state.engine_failures.push_back(now);
  // Whatever the page showed of the update is gone with it; the next loaded page gets it again.
  state.update_announced = false;
  if (state.engine_failures.size() > ENGINE_FAILURES_TOLERATED) {
    state.engine_failures.clear();
    state.exchange_pending = false;
    show_opening_page(state);
    show_error(state, std::string(ENGINE_FAILED_MESSAGE));
    return;
  }
  if (state.exchange_pending) {
    state.exchange_pending = false;
    show_opening_page(state);
    show_retrying(state);
    start_access_run(state);
  } else if (state.opening_page_shown) {
    show_opening_page(state);
    if (state.opening_status == ShellState::OpeningStatus::error) {
      show_error(state, state.opening_error);
    } else if (state.opening_status == ShellState::OpeningStatus::retrying) {
      show_retrying(state);
    }
    if (!state.opening_hint.empty()) show_opening_hint(*state.main_web_view, state.opening_hint);
  } else {
    state.main_web_view->reload();
  }
}

// A service page could not be loaded (the exchange page, or a page reloaded after an engine
// failure, while the network or the service is away): the opening page again with the engine's
// words, and a new access run when the trouble may heal. The exchange address is spent.
void on_page_load_failed(ShellState& state, PageLoadFailed& event) {
  if (state.opening_page_shown && !state.exchange_pending) return;  // already there
  state.exchange_pending = false;
  state.update_announced = false;  // whatever the page showed of the update is gone with it
  show_opening_page(state);
  show_error(state, std::string(PAGE_LOAD_FAILED_TEXT) + event.description);
  after_failure(state, event.trouble);
}

// The engine says the page does not answer, and says it again every few seconds while that lasts.
void on_web_view_hung(ShellState& state, WindowId window) {
  const auto now = state.clock();
  auto [hang, fresh] = state.hangs.try_emplace(window, ShellState::Hang{now, now});
  if (!fresh && now - hang->second.last >= HANG_GAP) hang->second.since = now;
  hang->second.last = now;
  if (now - hang->second.since < HANG_LIMIT) return;
  state.hangs.erase(hang);
  on_web_view_failed(state, window);
}

void on_page_ready(ShellState& state) {
  state.reconnect_failures = 0;
  state.opening_page_shown = false;
  state.exchange_pending = false;
  state.page_ready = true;
  if (state.revert_notice) {
    push_update_error(*state.main_web_view, revert_text(*state.revert_notice));
    state.revert_notice.reset();
    if (state.workers.revert_told) state.workers.revert_told();
  }
  if (!state.update_announced && state.release) {
    // A page loaded again while the install runs (its engine failed) is told what is true.
    if (state.update_installing) {
      push_update_progress(*state.main_web_view, state.install_progress.downloaded,
                           state.install_progress.total);
    } else {
      push_update_available(*state.main_web_view, state.release->version);
    }
    state.update_announced = true;
  }
}

void on_update_available(ShellState& state, UpdateAvailable& event) {
  state.release = std::move(event.release);
  // Announced again on purpose when a page is up, even if an earlier release was already shown.
  if (state.page_ready) {
    push_update_available(*state.main_web_view, state.release->version);
    state.update_announced = true;
  }
}

void on_install_update(ShellState& state) {
  if (state.update_installing || !state.release) return;
  state.update_installing = true;
  state.install_progress = {};
  state.workers.start_install(state.install_proxy, *state.release);
}

void on_install_result(ShellState& state, InstallResult& event, ControlFlow& flow) {
  if (event.result) {
    flow.exit_code = 0;  // the installer runs on without us
    return;
  }
  state.update_installing = false;
  push_update_error(*state.main_web_view, event.result.error());
}

void on_app_event(ShellState& state, AppEvent& event, ControlFlow& flow) {
  std::visit(
      [&state, &flow](auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, AccessResult>) {
          on_access_result(state, arm);
        } else if constexpr (std::is_same_v<Arm, RetryAppAccess>) {
          on_retry(state, arm);
        } else if constexpr (std::is_same_v<Arm, OpenOverlay>) {
          open_overlay(state);
        } else if constexpr (std::is_same_v<Arm, CloseOverlay>) {
          close_overlay(state);
        } else if constexpr (std::is_same_v<Arm, DragOverlay>) {
          drag_overlay(state);
        } else if constexpr (std::is_same_v<Arm, PageReady>) {
          on_page_ready(state);
        } else if constexpr (std::is_same_v<Arm, UpdateAvailable>) {
          on_update_available(state, arm);
        } else if constexpr (std::is_same_v<Arm, InstallUpdate>) {
          on_install_update(state);
        } else if constexpr (std::is_same_v<Arm, QuitForUpdate>) {
          if (state.release) flow.exit_code = 0;
        } else if constexpr (std::is_same_v<Arm, UpdateProgress>) {
          state.install_progress = arm;
          push_update_progress(*state.main_web_view, arm.downloaded, arm.total);
        } else if constexpr (std::is_same_v<Arm, InstallResult>) {
          on_install_result(state, arm, flow);
        } else if constexpr (std::is_same_v<Arm, ReconnectDue>) {
          if (arm.generation == state.reconnect_generation) reconnect_now(state);
        } else if constexpr (std::is_same_v<Arm, NetworkChanged>) {
          if (state.clock() - state.last_run_started >= RECONNECT_NETWORK_GAP) {
            reconnect_now(state);
          }
        } else if constexpr (std::is_same_v<Arm, ReleaseCheckOffline>) {
          // Once per process: the start's check, not every later one that fails.
          if (!state.release_rechecked_for_network) {
            state.release_rechecked_for_network = true;
            state.release_check_after_access = true;
          }
        } else if constexpr (std::is_same_v<Arm, ReleaseCheckDue>) {
          check_release_again(state);
          schedule_daily_check(state);
        } else if constexpr (std::is_same_v<Arm, SessionEnding>) {
          flow.exit_code = 0;  // as a closed main window: the claim and its socket go
        } else if constexpr (std::is_same_v<Arm, PageLoadFailed>) {
          on_page_load_failed(state, arm);
        } else if constexpr (std::is_same_v<Arm, ShowMainWindow>) {
          // Another start of the program ended at once, leaving this client to be shown.
          state.main_window->present(arm.activation_token);
          if (arm.taken) arm.taken();
        }
      },
      event);
}

}  // namespace

std::chrono::seconds random_daily_check_spread() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::chrono::seconds(
      std::uniform_int_distribution<std::int64_t>(0, DAILY_CHECK_SPREAD.count() - 1)(random));
}

std::chrono::seconds reconnect_wait(int failures_in_a_row) {
  auto wait = RECONNECT_FIRST_WAIT;
  for (int i = 1; i < failures_in_a_row && wait < RECONNECT_LONGEST_WAIT; ++i) wait *= 2;
  return std::min(wait, RECONNECT_LONGEST_WAIT);
}

void dispatch_event(ShellState& state, ShellEvent&& event, ControlFlow& flow) {
  flow.exit_code.reset();
  if (std::holds_alternative<LoopStarted>(event)) {
    if (!state.loop_started) {
      state.loop_started = true;
      state.main_web_view->focus();
      schedule_daily_check(state);
    }
  } else if (const auto* close = std::get_if<CloseRequested>(&event)) {
    if (state.overlay && close->window == state.overlay->window->id()) {
      close_overlay(state);  // the program goes on
    } else if (close->window == state.main_window->id()) {
      flow.exit_code = 0;
    }
  } else if (auto* app = std::get_if<AppEvent>(&event)) {
    on_app_event(state, *app, flow);
  } else if (const auto* failed = std::get_if<WebViewFailed>(&event)) {
    if (failed->unresponsive) {
      on_web_view_hung(state, failed->window);
    } else {
      state.hangs.erase(failed->window);
      on_web_view_failed(state, failed->window);
    }
  }
}

}  // namespace corvantis
