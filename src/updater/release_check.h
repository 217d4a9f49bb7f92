#pragma once
// The once-per-start release check: the latest release of the release repository, announced to
// the event loop when it is newer than the running version. Silent on every failure.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/events.h"
#include "net/url.h"

namespace corvantis {

inline constexpr std::string_view RELEASE_OWNER = "tesvoka";
inline constexpr std::string_view RELEASE_REPO = "corvantis";
// Counted on the decoded body; a longer feed is refused as soon as it passes the cap.
inline constexpr std::size_t RELEASE_BODY_LIMIT = 10'485'760;

inline constexpr std::string_view NO_TAG_TEXT = "réponse GitHub inattendue (tag_name absent)";
inline constexpr std::string_view NO_INSTALLER_TEXT =
    "aucun installateur (.exe) dans la dernière release";
inline constexpr std::string_view NO_INSTALLER_URL_TEXT = "URL de l’installateur absente";
inline constexpr std::string_view NO_DIGEST_TEXT = "empreinte SHA-256 de la mise à jour absente";

// "<api_origin>/repos/tesvoka/corvantis/releases/latest".
std::string release_feed_url(std::string_view api_origin);
// The feed of this build: on its configured release API origin, or on `base_url`'s origin when
// the build was configured with "service".
std::string configured_release_feed_url(const Url& base_url);

// The release a feed document describes, or the text of the first rule it breaks.
std::expected<ReleaseInfo, std::string> read_release_feed(std::string_view text);

// GETs the feed with the check's headers and reads it; the client's or the reader's description,
// or a rule's text, on failure.
std::expected<ReleaseInfo, std::string> fetch_latest_release(std::string_view feed_url);

// Whether the executable lives under a "target" folder (any case): a build tree, never checked.
// `executable` is the path as text (UTF-8; ill-formed parts read as U+FFFD).
bool is_development_path(std::string_view executable);
// The same for the running executable; true when its path cannot be had.
bool is_development_build();

// The whole check on the calling thread: posts at most one UpdateAvailable.
void run_release_check(const EventLoopProxy& proxy, const std::string& feed_url);
// Starts run_release_check on a detached thread for this build's feed and returns at once.
void start_release_check(EventLoopProxy proxy, const Url& base_url);

}  // namespace corvantis
