#pragma once
// The contract between the shell and the documents it hosts: page commands in, scripts out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/events.h"
#include "platform/window_shell.h"

namespace corvantis {

// Page commands, matched byte for byte.
inline constexpr std::string_view CMD_RETRY_APP_ACCESS = "corvantis:retry-app-access";
inline constexpr std::string_view CMD_INSTALL_UPDATE = "corvantis:install-update";
inline constexpr std::string_view CMD_QUIT_FOR_UPDATE = "corvantis:quit-for-update";
inline constexpr std::string_view CMD_OPEN_OVERLAY = "corvantis:open-overlay";
inline constexpr std::string_view CMD_CLOSE_OVERLAY = "corvantis:close-overlay";
inline constexpr std::string_view CMD_DRAG_OVERLAY = "corvantis:drag-overlay";

inline constexpr std::string_view UPDATE_STATE_EVENT = "corvantis:update-state";
inline constexpr std::string_view RETRYING_STATUS = "Nouvelle vérification sécurisée…";

// Whether `url` parses and its origin serializes exactly to `trusted_origin`.
bool is_trusted_url(std::string_view url, std::string_view trusted_origin);
// Whether `url` parses as an http or https URL.
bool is_web_url(std::string_view url);
// Whether a document is one of the service's own: its URL is trusted and so is its own origin,
// where the engine reports it (a sandboxed frame of a trusted URL has an opaque one).
bool is_trusted_document(const SourceDocument& document, std::string_view trusted_origin);

// IPC handlers: turn a page's message into at most one posted event. `source` is the sending
// document as the engine reports it, never a value the page supplied.
void handle_main_ipc(const EventLoopProxy& proxy, std::string_view trusted_origin,
                     const SourceDocument& source, std::string_view text);
void handle_overlay_ipc(const EventLoopProxy& proxy, std::string_view trusted_origin,
                        const SourceDocument& source, std::string_view text);

// `value` as a JSON string literal; `fallback` (already a literal) if it cannot be encoded.
std::string to_json_text(std::string_view value, std::string_view fallback);

// The six operations that show something in a page: each builds its script below and evaluates it
// in the given web view (always the main one), fire and forget.
void show_access_error(WebView& view, std::string_view message);
void show_retrying_status(WebView& view);
// The opening page's line beside its status (what the client does next, what the user can do);
// an empty text hides it. Harmless in any other document.
void show_opening_hint(WebView& view, std::string_view hint);
std::string opening_hint_script(std::string_view hint);
// The line beside the status for a run kept from the service by `trouble`: what the user can
// do, and, while the client waits `wait` to try again by itself (or waits for the network to
// change, `when_network_changes`), when it will. Empty when there is nothing to say.
std::string opening_hint(AccessTrouble trouble, std::optional<std::chrono::seconds> wait,
                         bool when_network_changes = false);
void push_update_available(WebView& view, std::string_view version);
void push_update_progress(WebView& view, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total);
void push_update_error(WebView& view, std::string_view message);
void alert_overlay_failure(WebView& view, std::string_view detail);

// Their scripts.
std::string access_error_script(std::string_view message);
std::string retrying_status_script();
std::string update_available_script(std::string_view version);
std::string update_progress_script(std::uint64_t downloaded, std::optional<std::uint64_t> total);
std::string update_error_script(std::string_view message);
std::string overlay_failure_script(std::string_view detail);

// Documents and scripts installed by the web views.
std::string_view opening_page_html();
std::string_view desktop_init_script();
std::string_view overlay_init_script();

}  // namespace corvantis
