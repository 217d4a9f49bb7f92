#pragma once
// The release API's rate limit as this installation knows it: GitHub allows 60 unauthenticated
// requests an hour per address, which an office behind one address shares, and asks a client it
// refused (403 or 429) to wait for `retry-after` or `x-ratelimit-reset` before asking again. The
// time is kept in a file across starts, so that a client started again and again does not spend
// what its neighbours have left.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "net/https_client.h"

namespace corvantis {

using WallClock = std::chrono::system_clock;

// The longest wait an answer may impose: a clock or header gone wrong must not stop the checks.
inline constexpr std::chrono::hours LONGEST_API_WAIT{24};
// GitHub's advice for a refusal that names no time.
inline constexpr std::chrono::seconds DEFAULT_API_WAIT{60};

// Until when an answer of `status` with `headers` asks the client not to call again; none when
// it is no rate limit (a 403 for another reason).
std::optional<WallClock::time_point> api_wait_until(int status,
                                                    const std::vector<HttpHeader>& headers,
                                                    WallClock::time_point now);

// The file that keeps the wait: in the user's local, non-roaming data folder (Corvantis under
// XDG_DATA_HOME or ~/.local/share; under LOCALAPPDATA on Windows). None when there is no such
// folder.
std::optional<std::filesystem::path> default_api_wait_file();

// The time stored in `file`; none when there is none or it cannot be read.
std::optional<WallClock::time_point> load_api_wait(const std::filesystem::path& file);
// Stores `until` (replacing the file whole); failures are ignored: the next start asks again.
void save_api_wait(const std::filesystem::path& file, WallClock::time_point until);

}  // namespace corvantis
