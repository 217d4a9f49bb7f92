// The Linux system services that touch the disk: the engine profile's folder, which holds the
// signed-in session's cookies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk/linux_system.h"
#include "platform/window_shell.h"

namespace corvantis {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(LinuxSystem, TheProfileFolderIsTheUsersAlone) {
  const fs::path root =
      fs::temp_directory_path() / ("corvantis-profile-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto system = make_linux_system();

  // Made with its missing parents, all private.
  const fs::path fresh = root / "data" / "Corvantis" / "WebKit";
  ASSERT_TRUE(system->create_directories(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(root / "data" / "Corvantis"), 0700u);

  // An existing folder that others can look into is closed; a private one stays as it is.
  const struct {
    mode_t before;
    mode_t after;
  } cases[] = {{0755, 0700}, {0750, 0700}, {0777, 0700}, {0700, 0700}, {0500, 0500}};
  for (const auto& c : cases) {
    const fs::path existing = root / ("existing-" + std::to_string(c.before));
    fs::create_directories(existing);
    ASSERT_EQ(::chmod(existing.c_str(), c.before), 0);
    ASSERT_TRUE(system->create_directories(existing)) << std::oct << c.before;
    EXPECT_EQ(mode_of(existing), c.after) << std::oct << c.before;
  }

  // A file where the folder should be: the file system's own error, naming the path.
  const fs::path blocked = root / "file";
  { std::ofstream(blocked) << "x"; }
  const auto refused = system->create_directories(blocked / "WebKit");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with((blocked / "WebKit").string() + ": ")) << refused.error();
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvantis
