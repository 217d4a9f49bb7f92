#pragma once
// The install worker: downloads the installer with progress, checks its SHA-256 against the
// release's digest, starts it silently, and reports one InstallResult.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/events.h"

namespace corvantis {

inline constexpr std::string_view INSTALLER_FILE_NAME = "Corvantis-Setup.exe";
inline constexpr std::size_t LAUNCH_FAILURE_LIMIT = 160;

inline constexpr std::string_view INCOMPLETE_DOWNLOAD_TEXT = "Téléchargement incomplet";
// Before the client's description when the network's proxy wants an identification: the user
// cannot act on "407", their administrator can.
inline constexpr std::string_view PROXY_IDENTIFICATION_TEXT =
    "Le proxy du réseau demande une identification que Corvantis n’a pas : ";
inline constexpr std::string_view DIGEST_MISMATCH_TEXT =
    "La vérification SHA-256 de la mise à jour a échoué";
inline constexpr std::string_view OVERSIZED_DOWNLOAD_TEXT =
    "La mise à jour reçue dépasse la taille annoncée par sa publication";
inline constexpr std::string_view WRONG_LENGTH_TEXT =
    "La mise à jour proposée n’a pas la taille annoncée par sa publication";
// A transfer that receives nothing for this long fails, so the user can try again.
inline constexpr std::chrono::seconds INSTALL_STALL_TIMEOUT{30};

// "Espace disque insuffisant …": what the page says when the temporary folder cannot hold the
// installer; sizes in Mo with one decimal, French style.
std::string low_space_text(std::uint64_t needed, std::uint64_t available);

// Whether two hexadecimal digests are the same, letters compared without regard to case.
bool same_digest(std::string_view actual, std::string_view expected);

// The first line of `text` (one carriage return before its line feed dropped), cut to at most
// 160 Unicode scalar values.
std::string short_error_text(std::string_view text);

// Posts one UpdateProgress; a loop that has ended is ignored and the download goes on.
void post_progress(const EventLoopProxy& proxy, std::uint64_t downloaded,
                   std::optional<std::uint64_t> total);

// What else happens at the installer's start, on the worker's thread: `before` right before it
// (the session's claim is let go, so that the client the installer starts is not taken for a
// second one), `failed` when it could not be started (the claim is taken back).
struct LaunchHooks {
  std::function<void()> before;
  std::function<void()> failed;
};

struct InstallOptions {
  LaunchHooks hooks;
  std::chrono::seconds stall_timeout = INSTALL_STALL_TIMEOUT;
};

// One run on the calling thread, into the user's temporary folder: the release's installer
// (`installer_url`, `sha256` and its signed `size`; the version plays no part), progress as it
// goes, then exactly one InstallResult. The signed size bounds the download: a Content-Length
// that disagrees fails before any byte is written, a body that goes past it stops at once, and a
// temporary folder without room for it fails before the request.
void run_update_install(const EventLoopProxy& proxy, const ReleaseInfo& release,
                        const InstallOptions& options = {});
// The same with the temporary folder given.
void run_update_install(const EventLoopProxy& proxy, const ReleaseInfo& release,
                        const std::filesystem::path& temp_dir, const InstallOptions& options = {});

// Starts run_update_install on a detached thread and returns at once.
void start_update_install(EventLoopProxy proxy, ReleaseInfo release, InstallOptions options = {});

}  // namespace corvantis
