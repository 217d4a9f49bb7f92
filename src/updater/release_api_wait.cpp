#include "updater/release_api_wait.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "net/https_transport.h"

namespace corvantis {
namespace {

std::optional<std::int64_t> read_integer(std::string_view text) {
  text = https::trim(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<WallClock::time_point> api_wait_until(int status,
                                                    const std::vector<HttpHeader>& headers,
                                                    WallClock::time_point now) {
  if (status != 403 && status != 429) return std::nullopt;
  std::optional<WallClock::time_point> until;
  const std::string* retry_after = https::find_header(headers, "retry-after");
  const std::string* remaining = https::find_header(headers, "x-ratelimit-remaining");
  const std::string* reset = https::find_header(headers, "x-ratelimit-reset");
  if (const auto seconds = retry_after ? read_integer(*retry_after) : std::nullopt;
      seconds && *seconds >= 0) {
    until = now + std::chrono::seconds(*seconds);
  } else if (remaining != nullptr && read_integer(*remaining) == 0) {
    const auto epoch = reset ? read_integer(*reset) : std::nullopt;
    until = epoch ? WallClock::time_point(std::chrono::seconds(*epoch)) : now + DEFAULT_API_WAIT;
  } else if (status == 429) {
    until = now + DEFAULT_API_WAIT;
  } else {
    return std::nullopt;  // refused for another reason: no limit to respect
  }
  if (*until < now) until = now;
  if (*until > now + LONGEST_API_WAIT) until = now + LONGEST_API_WAIT;
  return until;
}

std::optional<std::filesystem::path> default_api_wait_file() {
  std::filesystem::path folder;
#ifdef _WIN32
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return std::nullopt;
  folder = std::filesystem::path(local) / "Corvantis";
#else
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    folder = std::filesystem::path(data) / "Corvantis";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    folder = std::filesystem::path(home) / ".local" / "share" / "Corvantis";
  } else {
    return std::nullopt;
  }
#endif
  return folder / "release-api-wait";
}

std::optional<WallClock::time_point> load_api_wait(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto seconds = read_integer(line);
  if (!seconds) return std::nullopt;
  return WallClock::time_point(std::chrono::seconds(*seconds));
}

void save_api_wait(const std::filesystem::path& file, WallClock::time_point until) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  const auto temporary = std::filesystem::path(file).concat(".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return;
    out << std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count()
        << '\n';
    if (!out.flush()) return;
  }
  std::filesystem::rename(temporary, file, ignored);
}

}  // namespace corvantis
