#include "updater/release_check.h"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <pthread.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "net/hex.h"
#include "net/https_client.h"
#include "net/json_value.h"
#include "net/utf8.h"
#ifdef _WIN32
#include "net/wide_text_win.h"
#endif
#include "release_config.h"
#include "updater/installer_file.h"
#include "updater/lowercase.h"
#include "updater/release_signature.h"
#include "updater/update_policy.h"
#include "updater/version.h"

namespace corvantis {
namespace {

#ifdef _WIN32
constexpr std::string_view DEVELOPMENT_MARKER = "\\target\\";
#else
constexpr std::string_view DEVELOPMENT_MARKER = "/target/";
#endif

constexpr std::string_view DIGEST_PREFIX = "sha256:";
constexpr std::size_t DIGEST_HEX_LENGTH = 64;

const std::string* string_member(const JsonValue& value, std::string_view name) {
  const JsonValue* member = value.member(name);
  return member != nullptr ? member->as_string() : nullptr;
}

// The first element whose name ends in ".exe" in any letter case; later ones are never looked at.
const JsonValue* first_installer_asset(const JsonArray& assets) {
  for (const auto& asset : assets) {
    const std::string* name = string_member(asset, "name");
    if (name != nullptr && to_full_lowercase(*name).ends_with(".exe")) return &asset;
  }
  return nullptr;
}

std::optional<std::string> sha256_of_digest(const std::string& digest) {
  if (digest.size() != DIGEST_PREFIX.size() + DIGEST_HEX_LENGTH ||
      !digest.starts_with(DIGEST_PREFIX)) {
    return std::nullopt;
  }
  std::string hex = digest.substr(DIGEST_PREFIX.size());
  for (char& c : hex) {
    if (hex_value(c) < 0) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return hex;
}

// The asset's "size": a JSON number of plain digits that fits 64 bits.
std::optional<std::uint64_t> size_of(const JsonValue& asset) {
  const JsonValue* member = asset.member("size");
  const auto* number = member != nullptr ? std::get_if<JsonNumber>(&member->data) : nullptr;
  if (number == nullptr) return std::nullopt;
  // Unsigned digits only: a sign, a fraction or an exponent stops the read short.
  const std::string& text = number->text;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The download URL of the asset named "<installer>.sig", exactly.
std::optional<std::string> signature_url(const JsonArray& assets, const std::string& installer) {
  const std::string name = installer + std::string(SIGNATURE_SUFFIX);
  for (const auto& asset : assets) {
    const std::string* asset_name = string_member(asset, "name");
    if (asset_name == nullptr || *asset_name != name) continue;
    const std::string* url = string_member(asset, "browser_download_url");
    if (url != nullptr) return *url;
  }
  return std::nullopt;
}

std::optional<std::string> executable_path_text() {
#ifdef _WIN32
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      // Unpaired surrogates become U+FFFD on the way to UTF-8.
      return win::narrow(std::wstring_view(buffer.data(), length));
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.native();
#endif
}

}  // namespace

std::string release_feed_url(std::string_view api_origin) {
  std::string url(api_origin);
  url += "/repos/";
  url += RELEASE_OWNER;
  url += '/';
  url += RELEASE_REPO;
  url += "/releases/latest";
  return url;
}

std::string configured_release_feed_url(const Url& base_url) {
  if (RELEASE_API_ORIGIN == "service") return release_feed_url(base_url.origin());
  return release_feed_url(RELEASE_API_ORIGIN);
}

ReleaseSources configured_release_sources(const Url& base_url) {
  ReleaseSources sources{{}, configured_release_feed_url(base_url)};
  std::string_view copies = RELEASE_FEED_COPIES;
  while (!copies.empty()) {
    const auto end = copies.find('\n');
    const std::string_view copy = copies.substr(0, end);
    if (copy == "service") {
      sources.copies.push_back(base_url.origin() + std::string(FEED_COPY_PATH));
    } else if (!copy.empty()) {
      sources.copies.emplace_back(copy);
    }
    if (end == std::string_view::npos) break;
    copies.remove_prefix(end + 1);
  }
  return sources;
}

std::expected<PublishedRelease, std::string> read_release_feed(std::string_view text) {
  auto root = parse_json_value(text);
  if (!root) return std::unexpected(std::move(root.error().description));

  const std::string* tag = string_member(*root, "tag_name");
  if (tag == nullptr) return std::unexpected(std::string(NO_TAG_TEXT));
  PublishedRelease published;
  published.tag = *tag;
  ReleaseInfo& release = published.release;
  release.version = tag->substr(std::min(tag->find_first_not_of('v'), tag->size()));

  const JsonValue* assets = root->member("assets");
  const JsonValue* asset = assets != nullptr && assets->as_array() != nullptr
                               ? first_installer_asset(*assets->as_array())
                               : nullptr;
  if (asset == nullptr) return std::unexpected(std::string(NO_INSTALLER_TEXT));

  const std::string* url = string_member(*asset, "browser_download_url");
  if (url == nullptr) return std::unexpected(std::string(NO_INSTALLER_URL_TEXT));
  release.installer_url = *url;

  const std::string* digest = string_member(*asset, "digest");
  auto sha256 = digest != nullptr ? sha256_of_digest(*digest) : std::nullopt;
  if (!sha256) return std::unexpected(std::string(NO_DIGEST_TEXT));
  release.sha256 = std::move(*sha256);

  // What the signature is checked against; a feed without them fails that check, not this one.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the first qualifying asset has a name
  published.installer_name = *string_member(*asset, "name");
  published.size = size_of(*asset);
  release.size = published.size.value_or(0);
  published.signature_url = signature_url(*assets->as_array(), published.installer_name);
  return published;
}

namespace {

// Why a source gave no release: the text, whether the network kept the client from it, and a
// rate limit's request to wait.
struct FeedFailure {
  std::string text;
  bool network = false;
  std::optional<WallClock::time_point> wait_until;
};

std::expected<PublishedRelease, FeedFailure> fetch_feed(std::string_view feed_url,
                                                        WallClock::time_point now) {
  HttpRequest request;
  request.url = std::string(feed_url);
  request.headers = {{"User-Agent", std::string(USER_AGENT)},
                     {"Accept", "application/vnd.github+json"}};
  request.body_limit = RELEASE_BODY_LIMIT;
  // A feed that stops sending must not hold the check (and the daily one after it) for good.
  request.stall_timeout = FEED_STALL_TIMEOUT;
  auto answer = https_fetch(request);
  if (!answer) {
    const HttpError& error = answer.error();
    const bool network = error.kind == HttpErrorKind::name_not_resolved ||
                         error.kind == HttpErrorKind::no_connection ||
                         error.kind == HttpErrorKind::no_answer;
    return std::unexpected(FeedFailure{
        error.description, network,
        error.status ? api_wait_until(*error.status, error.headers, now) : std::nullopt});
  }
  auto published = read_release_feed(to_valid_utf8(answer->body));
  if (!published) return std::unexpected(FeedFailure{std::move(published.error()), false, {}});
  return std::move(*published);
}

}  // namespace

std::expected<PublishedRelease, std::string> fetch_latest_release(std::string_view feed_url) {
  auto published = fetch_feed(feed_url, WallClock::now());
  if (!published) return std::unexpected(std::move(published.error().text));
  return std::move(*published);
}

std::expected<ReleaseInfo, std::string> verify_release(const PublishedRelease& published,
                                                       std::span<const P256Point> keys) {
  if (keys.empty()) return std::unexpected(std::string(NO_PUBLISHER_KEY_TEXT));
  if (!published.signature_url) return std::unexpected(std::string(NO_SIGNATURE_TEXT));
  const ReleaseInfo& release = published.release;
  const auto statement = published.size ? release_statement(published.tag, published.installer_name,
                                                            *published.size, release.sha256)
                                        : std::nullopt;
  if (!statement) return std::unexpected(std::string(BAD_SIGNATURE_TEXT));
  HttpRequest request;
  request.url = *published.signature_url;
  request.headers = {{"User-Agent", std::string(USER_AGENT)}};
  request.body_limit = SIGNATURE_BODY_LIMIT;
  request.stall_timeout = FEED_STALL_TIMEOUT;
  auto answer = https_fetch(request);
  if (!answer) return std::unexpected(std::move(answer.error().description));
  const auto& body = answer->body;
  if (!verify_release_signature(
          keys, *statement, {reinterpret_cast<const unsigned char*>(body.data()), body.size()})) {
    return std::unexpected(std::string(BAD_SIGNATURE_TEXT));
  }
  return release;
}

bool is_development_path(std::string_view executable) {
  return to_full_lowercase(executable).find(DEVELOPMENT_MARKER) != std::string::npos;
}

bool is_development_build() {
  const auto path = executable_path_text();
  return !path || is_development_path(*path);
}

namespace {

enum class Verdict { offered, nothing_newer, not_signed };

// What one source's release comes to: offered when newer, signed and not refused here before.
Verdict consider(const EventLoopProxy& proxy, const PublishedRelease& published) {
  const std::string& version = published.release.version;
  if (!is_newer_version(parse_version(version), parse_version(APP_VERSION))) {
    return Verdict::nothing_newer;
  }
  // A version whose update could not start here, and was taken back, is not offered again; a
  // newer one is.
  if (refused_update_version() == version) return Verdict::nothing_newer;
  // Only then the signature: an up-to-date client makes one request per start, not two.
  auto release = verify_release(published, publisher_keys());
  if (!release) return Verdict::not_signed;
  // A closed loop means the program is ending; nobody is left to tell.
  (void)proxy.post(UpdateAvailable{std::move(*release)});
  return Verdict::offered;
}

}  // namespace

CheckOutcome run_release_check(const EventLoopProxy& proxy, const ReleaseSources& sources,
                               const ReleaseCheckContext& context) {
  // Once per start, whatever follows: the installer of an update, and what downloads of earlier
  // runs left behind, are not kept.
  if (const auto temp = user_temp_dir()) clean_earlier_downloads(*temp);
  if (self_update_disabled_by_policy()) return CheckOutcome::skipped;  // the administrator decides
  if (is_development_build()) return CheckOutcome::skipped;
  bool reached = false;
  // A copy that cannot be read, or names a newer release nobody signed, is passed over; one that
  // answers decides (an office's up-to-date clients must not fall through to the API each start).
  for (const auto& copy : sources.copies) {
    auto published = fetch_feed(copy, context.now());
    if (!published) {
      reached = reached || !published.error().network;
      continue;
    }
    reached = true;
    const Verdict verdict = consider(proxy, *published);
    if (verdict == Verdict::offered) return CheckOutcome::offered;
    if (verdict == Verdict::nothing_newer) return CheckOutcome::nothing_newer;
  }
  const auto offline = [&proxy] {
    (void)proxy.post(ReleaseCheckOffline{});
    return CheckOutcome::offline;
  };
  if (sources.api.empty()) return reached ? CheckOutcome::failed : offline();
  // The API only once the wait it asked for has passed, whoever asks.
  const auto now = context.now();
  if (context.api_wait_file) {
    if (const auto until = load_api_wait(*context.api_wait_file); until && now < *until) {
      return CheckOutcome::failed;
    }
  }
  auto published = fetch_feed(sources.api, now);
  if (!published) {
    if (published.error().wait_until && context.api_wait_file) {
      save_api_wait(*context.api_wait_file, *published.error().wait_until);
    }
    // Silent by design: the page simply never offers an update.
    if (published.error().network && !reached) return offline();
    return CheckOutcome::failed;
  }
  return consider(proxy, *published) == Verdict::offered ? CheckOutcome::offered
                                                         : CheckOutcome::nothing_newer;
}

void run_release_check(const EventLoopProxy& proxy, const std::string& feed_url) {
  run_release_check(proxy, ReleaseSources{{}, feed_url}, {});
}

void start_release_check(EventLoopProxy proxy, const Url& base_url) {
  try {
    std::thread check([proxy = std::move(proxy), sources = configured_release_sources(base_url)] {
      run_release_check(proxy, sources, {default_api_wait_file()});
    });
#ifdef __linux__
    // Named before it may have ended, for whoever looks at the process's threads (a debugger,
    // `ps -L`, the shell's e2e test, which waits for its end). A name that cannot be set is no
    // matter.
    (void)pthread_setname_np(check.native_handle(), RELEASE_CHECK_THREAD_NAME);
#endif
    check.detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "fatal: cannot start the release check: %s\n", error.what());
    std::abort();
  }
}

}  // namespace corvantis
