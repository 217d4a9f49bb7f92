#pragma once
// The once-per-start release check: the latest release of the release repository, announced to
// the event loop when it is newer than the running version. Silent on every failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.h"
#include "net/ecdsa_p256.h"
#include "net/url.h"
#include "updater/release_api_wait.h"

namespace corvantis {

inline constexpr std::string_view RELEASE_OWNER = "tesvoka";
inline constexpr std::string_view RELEASE_REPO = "corvantis";
// Counted on the decoded body; a longer feed is refused as soon as it passes the cap.
inline constexpr std::size_t RELEASE_BODY_LIMIT = 10'485'760;
// The feed and its signature fail once connected when nothing arrives for this long.
inline constexpr std::chrono::seconds FEED_STALL_TIMEOUT{30};

inline constexpr std::string_view NO_TAG_TEXT = "réponse GitHub inattendue (tag_name absent)";
inline constexpr std::string_view NO_INSTALLER_TEXT =
    "aucun installateur (.exe) dans la dernière release";
inline constexpr std::string_view NO_INSTALLER_URL_TEXT = "URL de l’installateur absente";
inline constexpr std::string_view NO_DIGEST_TEXT = "empreinte SHA-256 de la mise à jour absente";

// "<api_origin>/repos/tesvoka/corvantis/releases/latest".
std::string release_feed_url(std::string_view api_origin);

// Where a release host serves the newest release's copy of the feed (GitHub's stable path for an
// asset of the latest release); the local service serves it at the same path.
inline constexpr std::string_view FEED_COPY_PATH =
    "/tesvoka/corvantis/releases/latest/download/release.json";

// Where the check reads the latest release: the static copies first, in order, then the API.
// The copies carry no request limit (a file on a download host or a CDN) and need no trust for
// integrity: what they name is checked against the publisher's signature like the API's answer.
struct ReleaseSources {
  std::vector<std::string> copies;
  std::string api;
};
// This build's sources: its configured copies ("service": the configured service's own copy)
// and its release API.
ReleaseSources configured_release_sources(const Url& base_url);
// The feed of this build: on its configured release API origin, or on `base_url`'s origin when
// the build was configured with "service".
std::string configured_release_feed_url(const Url& base_url);

// What a feed says of its release: the release as the client keeps it, and what its publisher's
// signature is checked against.
struct PublishedRelease {
  ReleaseInfo release;                       // its size is 0 when the feed gave none
  std::string tag;                           // "tag_name" as published
  std::string installer_name;                // the installer asset's "name"
  std::optional<std::uint64_t> size;         // the installer asset's "size"
  std::optional<std::string> signature_url;  // the "<name>.sig" asset's download URL
};

// The release a feed document describes, or the text of the first rule it breaks.
std::expected<PublishedRelease, std::string> read_release_feed(std::string_view text);

// GETs the feed with the check's headers and reads it; the client's or the reader's description,
// or a rule's text, on failure.
std::expected<PublishedRelease, std::string> fetch_latest_release(std::string_view feed_url);

// Fetches the release's signature and checks it against `keys`: the release, size included,
// when one of them signed exactly this tag, installer name, size and digest.
std::expected<ReleaseInfo, std::string> verify_release(const PublishedRelease& published,
                                                       std::span<const P256Point> keys);

// Whether the executable lives under a "target" folder (any case): a build tree, never checked.
// `executable` is the path as text (UTF-8; ill-formed parts read as U+FFFD).
bool is_development_path(std::string_view executable);
// The same for the running executable; true when its path cannot be had.
bool is_development_build();

// What the check keeps between starts, and its clock.
struct ReleaseCheckContext {
  // The file of the API's wait (release_api_wait.h); none: nothing is kept.
  std::optional<std::filesystem::path> api_wait_file;
  std::function<WallClock::time_point()> now = WallClock::now;
};

enum class CheckOutcome {
  offered,        // UpdateAvailable was posted
  nothing_newer,  // a source answered; nothing to offer (not newer, refused, not signed)
  offline,        // no source could be reached for want of the network
  failed,         // the sources answered, but none usably (statuses, faults, the API's wait)
  skipped,        // no check at all (a policy, a development tree)
};

// The whole check on the calling thread: each copy in order, passed over when it cannot be read
// or names a newer release its publisher did not sign, then the API unless its wait runs; the
// first source that answers decides. Posts at most one UpdateAvailable, for a newer release
// signed by one of this build's publisher keys that no earlier update of this machine refused;
// for want of the network (no source reached), posts ReleaseCheckOffline.
CheckOutcome run_release_check(const EventLoopProxy& proxy, const ReleaseSources& sources,
                               const ReleaseCheckContext& context);
// The API alone, keeping nothing between calls.
void run_release_check(const EventLoopProxy& proxy, const std::string& feed_url);
// Starts run_release_check on a detached thread for this build's feed and returns at once. On
// Linux the thread is named RELEASE_CHECK_THREAD_NAME.
void start_release_check(EventLoopProxy proxy, const Url& base_url);
inline constexpr const char* RELEASE_CHECK_THREAD_NAME = "release-check";

}  // namespace corvantis
