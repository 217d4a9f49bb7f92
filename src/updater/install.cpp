#include "updater/install.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "net/hex.h"
#include "net/https_client.h"
#include "net/sha256.h"
#include "net/utf8.h"
#include "updater/installer_file.h"

namespace corvantis {
namespace {

// The body's way from the client to the file: each block the client read is written, hashed and
// reported as it comes, so a slow download shows progress from its first bytes. The signed size
// bounds it all the way.
class Transfer {
 public:
  Transfer(const EventLoopProxy& proxy, const std::filesystem::path& temp_dir, std::uint64_t size,
           const LaunchHooks& hooks)
      : proxy_(proxy),
        temp_dir_(temp_dir),
        size_(size),
        total_(size > 0 ? std::optional<std::uint64_t>(size) : std::nullopt),
        hooks_(hooks) {}

  // The answer's headers are in: check the announced length, open the file, report the start.
  bool begin(std::optional<std::uint64_t> content_length) {
    if (content_length && *content_length != size_) {
      failure_ = std::string(WRONG_LENGTH_TEXT);
      return false;
    }
    auto file = InstallerFile::open(temp_dir_);
    if (!file) {
      failure_ = std::move(file.error());
      return false;
    }
    file_.emplace(std::move(*file));
    post_progress(proxy_, 0, total_);
    return true;
  }

  bool take(std::string_view data) {
    if (data.empty()) return true;
    if (data.size() > size_ - downloaded_) {
      // Not what was signed, whatever follows: nothing of it is kept.
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the stream starts with begin()
      file_->remove();
      failure_ = std::string(OVERSIZED_DOWNLOAD_TEXT);
      return false;
    }
    const std::span<const unsigned char> block(reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size());
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the stream starts with begin()
    if (auto written = file_->write_all(block); !written) {
      failure_ = std::move(written.error());
      return false;
    }
    digest_.update(block);
    downloaded_ += block.size();
    post_progress(proxy_, downloaded_, total_);
    return true;
  }

  std::expected<void, std::string> finish(std::expected<int, HttpError> answer,
                                          std::string_view sha256) {
    if (!answer) {
      // What arrived before the stream failed stays in the file; the stream's failure is told.
      if (!failure_) {
        failure_ = answer.error().kind == HttpErrorKind::proxy_authentication
                       ? std::string(PROXY_IDENTIFICATION_TEXT) + answer.error().description
                       : std::move(answer.error().description);
      }
      return fail();
    }
    if (!file_ && !begin(std::nullopt)) return fail();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): begin() made it or the run failed above
    InstallerFile& file = *file_;
    if (downloaded_ != size_) {
      failure_ = std::string(INCOMPLETE_DOWNLOAD_TEXT);
      return fail();
    }
    if (!same_digest(to_hex(digest_.finish()), sha256)) {
      file.remove();
      failure_ = std::string(DIGEST_MISMATCH_TEXT);
      return fail();
    }
    if (hooks_.before) hooks_.before();
    // Started through what was checked, so that nobody can put another program in its place.
    if (auto launched = file.launch(sha256); !launched) {
      if (hooks_.failed) hooks_.failed();
      return std::unexpected(short_error_text(launched.error()));
    }
    return {};
  }

 private:
  std::expected<void, std::string> fail() {
    if (file_) file_->close();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): every failing path set it
    return std::unexpected(std::move(*failure_));
  }

  const EventLoopProxy& proxy_;
  const std::filesystem::path& temp_dir_;
  const std::uint64_t size_;
  const std::optional<std::uint64_t> total_;
  const LaunchHooks& hooks_;
  std::optional<InstallerFile> file_;
  std::uint64_t downloaded_ = 0;
  Sha256 digest_;
  std::optional<std::string> failure_;
};

// One decimal, a comma before it, as French writes sizes.
std::string megabytes(std::uint64_t bytes) {
  constexpr std::uint64_t MEBIBYTE = 1'048'576;
  const std::uint64_t tenths =
      bytes / MEBIBYTE * 10 + (bytes % MEBIBYTE * 10 + MEBIBYTE / 2) / MEBIBYTE;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " Mo";
}

std::expected<void, std::string> download_and_launch(const EventLoopProxy& proxy,
                                                     const ReleaseInfo& release,
                                                     const std::filesystem::path& temp_dir,
                                                     const InstallOptions& options) {
  std::error_code error;
  const auto space = std::filesystem::space(temp_dir, error);
  // A folder whose room cannot be told is tried all the same; writing will tell.
  if (!error && space.available < release.size) {
    return std::unexpected(low_space_text(release.size, space.available));
  }
  HttpRequest request;
  request.url = release.installer_url;
  request.headers = {{"User-Agent", std::string(USER_AGENT)}};
  request.stall_timeout = options.stall_timeout;
  Transfer transfer(proxy, temp_dir, release.size, options.hooks);
  BodySink sink{
      .on_start = [&transfer](
                      int, std::optional<std::uint64_t> length) { return transfer.begin(length); },
      .on_data = [&transfer](std::string_view block) { return transfer.take(block); },
  };
  auto answer = https_stream(request, sink);
  return transfer.finish(std::move(answer), release.sha256);
}

}  // namespace

bool same_digest(std::string_view actual, std::string_view expected) {
  return std::ranges::equal(actual, expected, [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

std::string short_error_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string valid = to_valid_utf8(line);
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Each scalar value starts at a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80 &&
        scalars++ == LAUNCH_FAILURE_LIMIT) {
      return valid.substr(0, i);
    }
  }
  return valid;
}

void post_progress(const EventLoopProxy& proxy, std::uint64_t downloaded,
                   std::optional<std::uint64_t> total) {
  (void)proxy.post(UpdateProgress{downloaded, total});
}

std::string low_space_text(std::uint64_t needed, std::uint64_t available) {
  return "Espace disque insuffisant pour télécharger la mise à jour : " + megabytes(needed) +
         " nécessaires, " + megabytes(available) + " libres dans le dossier temporaire";
}

void run_update_install(const EventLoopProxy& proxy, const ReleaseInfo& release,
                        const std::filesystem::path& temp_dir, const InstallOptions& options) {
  auto outcome = download_and_launch(proxy, release, temp_dir, options);
  // Every run ends with a result: the dispatcher waits for it to accept another install request.
  (void)proxy.post(InstallResult{std::move(outcome)});
}

void run_update_install(const EventLoopProxy& proxy, const ReleaseInfo& release,
                        const InstallOptions& options) {
  auto temp_dir = user_temp_dir();
  if (!temp_dir) {
    (void)proxy.post(InstallResult{std::unexpected(std::move(temp_dir.error()))});
    return;
  }
  run_update_install(proxy, release, *temp_dir, options);
}

void start_update_install(EventLoopProxy proxy, ReleaseInfo release, InstallOptions options) {
  try {
    std::thread([proxy = std::move(proxy), release = std::move(release),
                 options = std::move(options)] {
      run_update_install(proxy, release, options);
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "fatal: cannot start the install worker: %s\n", error.what());
    std::abort();
  }
}

}  // namespace corvantis
