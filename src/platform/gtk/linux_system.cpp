#include "platform/gtk/linux_system.h"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/platform_shell.h"

namespace corvantis {
namespace {

class LinuxSystem final : public System {
 public:
  std::optional<std::string> environment(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::filesystem::path temp_dir() const override { return g_get_tmp_dir(); }

  // $XDG_DATA_HOME, or ~/.local/share.
  std::filesystem::path default_data_dir() const override { return g_get_user_data_dir(); }

  std::expected<void, std::string> create_directories(const std::filesystem::path& path) override {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(path.string() + ": " + error.message());
    return {};
  }

  void open_in_browser(std::string_view url) override {
    // The address is one argv element and no shell ever sees it. Without
    // G_SPAWN_DO_NOT_REAP_CHILD GLib forks through an intermediate child it reaps at once, so
    // xdg-open is adopted by init and no zombie is left behind, with or without a main loop.
    std::string address(url);
    char program[] = "xdg-open";
    char* argv[] = {program, address.data(), nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
      g_error_free(error);  // dropped: the caller cannot do anything about a missing browser
    }
  }
};

}  // namespace

std::unique_ptr<System> make_linux_system() { return std::make_unique<LinuxSystem>(); }

std::unique_ptr<System> make_system() { return make_linux_system(); }

}  // namespace corvantis
