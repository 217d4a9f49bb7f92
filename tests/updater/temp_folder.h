#pragma once
// A fresh folder under the system's temporary folder for one test, only the user's, removed with
// everything in it when the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace corvantis::test_support {

class TempFolder {
 public:
  TempFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) {
      ADD_FAILURE() << "no temporary folder: " << error.message();
      return;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = base / ("corvantis-test-" + std::to_string(random()));
      // Creating is the claim: a folder that already exists is somebody else's.
      if (fs::create_directory(candidate, error)) {
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
        path_ = candidate;
        return;
      }
    }
    ADD_FAILURE() << "no fresh folder under " << base;
  }
  ~TempFolder() {
    if (path_.empty()) return;
#ifdef _WIN32
    // A program started from the folder may hold its file a moment longer.
    constexpr int ATTEMPTS = 20;
#else
    constexpr int ATTEMPTS = 1;
#endif
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      std::error_code error;
      std::filesystem::remove_all(path_, error);
      if (!error || attempt + 1 == ATTEMPTS) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace corvantis::test_support
