#include "bridge/dispatcher.h"

#include <type_traits>

#include "bridge/page_bridge.h"

namespace corvantis {
namespace {

void on_access_result(ShellState& state, AccessResult& event) {
  if (!event.result) {
    state.main_web_view->evaluate_script(access_error_script(event.result.error()));
    return;
  }
  // Whether the navigation proceeds is the navigation policy's decision, not ours.
  if (auto started = state.main_web_view->navigate(*event.result); !started) {
    state.main_web_view->evaluate_script(access_error_script(started.error()));
  }
}

void on_retry(ShellState& state) {
  state.main_web_view->evaluate_script(retrying_status_script());
  // No guard on purpose: each request starts a run, even while another is still working.
  state.workers.start_access(state.retry_proxy, state.base_url);
}

void on_page_ready(ShellState& state) {
  state.page_ready = true;
  if (!state.update_announced && state.release) {
    state.main_web_view->evaluate_script(update_available_script(state.release->version));
    state.update_announced = true;
  }
}

void on_update_available(ShellState& state, UpdateAvailable& event) {
  state.release = std::move(event.release);
  // Announced again on purpose when a page is up, even if an earlier release was already shown.
  if (state.page_ready) {
    state.main_web_view->evaluate_script(update_available_script(state.release->version));
    state.update_announced = true;
  }
}

void on_install_update(ShellState& state) {
  if (state.update_installing || !state.release) return;
  state.update_installing = true;
  state.workers.start_install(state.install_proxy, state.release->installer_url,
                              state.release->sha256);
}

void on_install_result(ShellState& state, InstallResult& event, ControlFlow& flow) {
  if (event.result) {
    flow.exit_code = 0;  // the installer runs on without us
    return;
  }
  state.update_installing = false;
  state.main_web_view->evaluate_script(update_error_script(event.result.error()));
}

void on_app_event(ShellState& state, AppEvent& event, ControlFlow& flow) {
  std::visit(
      [&state, &flow](auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, AccessResult>) {
          on_access_result(state, arm);
        } else if constexpr (std::is_same_v<Arm, RetryAppAccess>) {
          on_retry(state);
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
          state.main_web_view->evaluate_script(update_progress_script(arm.downloaded, arm.total));
        } else if constexpr (std::is_same_v<Arm, InstallResult>) {
          on_install_result(state, arm, flow);
        }
      },
      event);
}

}  // namespace

void dispatch_event(ShellState& state, ShellEvent&& event, ControlFlow& flow) {
  flow.exit_code.reset();
  if (std::holds_alternative<LoopStarted>(event)) {
    if (!state.loop_started) {
      state.loop_started = true;
      state.main_web_view->focus();
    }
  } else if (const auto* close = std::get_if<CloseRequested>(&event)) {
    if (state.overlay && close->window == state.overlay->window->id()) {
      close_overlay(state);  // the program goes on
    } else if (close->window == state.main_window->id()) {
      flow.exit_code = 0;
    }
  } else if (auto* app = std::get_if<AppEvent>(&event)) {
    on_app_event(state, *app, flow);
  }
}

}  // namespace corvantis
