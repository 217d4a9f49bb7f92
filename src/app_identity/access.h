#pragma once
// The access handshake: the installation proves it holds its key and gets the exchange URL the
// main window opens next.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "app_identity/key_storage.h"
#include "bridge/events.h"
#include "net/https_client.h"
#include "net/url.h"

namespace corvantis {

inline constexpr std::string_view CHALLENGE_PATH = "/api/client/app/challenge";
inline constexpr std::string_view PROVE_PATH = "/api/client/app/prove";

// What a handshake answer may take: they are a few hundred bytes, and a service that has stopped
// sending must not hold the opening page for good (each failure shows the retry button).
struct AccessLimits {
  std::size_t body_limit = std::size_t{1} << 20;  // 1 MiB of decoded body
  std::chrono::seconds stall_timeout{30};         // once connected, nothing received for this long
};

// What the user or their administrator can do about a failure of this kind (an answer's status
// for the status kind).
AccessTrouble access_trouble(HttpErrorKind kind, std::optional<int> status = std::nullopt);

// Starts one run on a detached thread and returns at once; the run posts one AccessResult.
void start_app_access(EventLoopProxy proxy, Url base_url);

// One run on the calling thread: the handshake, then one AccessResult posted through `proxy`.
void run_app_access(const EventLoopProxy& proxy, const Url& base_url);
void run_app_access(const EventLoopProxy& proxy, const Url& base_url, KeyStorage& storage);

// The handshake alone: the resolved exchange URL, or the French message to show. The key is
// released before this returns.
std::expected<std::string, std::string> perform_app_access(const Url& base_url, KeyStorage& storage,
                                                           const AccessLimits& limits = {});

}  // namespace corvantis
