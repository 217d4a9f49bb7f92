#pragma once
// The access handshake: the installation proves it holds its key and gets the exchange URL the
// main window opens next.
#include <expected>
#include <string>

#include "app_identity/key_storage.h"
#include "bridge/events.h"
#include "net/url.h"

namespace corvantis {

inline constexpr std::string_view CHALLENGE_PATH = "/api/client/app/challenge";
inline constexpr std::string_view PROVE_PATH = "/api/client/app/prove";

// Starts one run on a detached thread and returns at once; the run posts one AccessResult.
void start_app_access(EventLoopProxy proxy, Url base_url);

// One run on the calling thread: the handshake, then one AccessResult posted through `proxy`.
void run_app_access(const EventLoopProxy& proxy, const Url& base_url);
void run_app_access(const EventLoopProxy& proxy, const Url& base_url, KeyStorage& storage);

// The handshake alone: the resolved exchange URL, or the French message to show. The key is
// released before this returns.
std::expected<std::string, std::string> perform_app_access(const Url& base_url,
                                                           KeyStorage& storage);

}  // namespace corvantis
