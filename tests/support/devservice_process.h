#pragma once
// Runs corvantis-devservice for a test: started with the given switches, on a port the OS picks,
// and stopped (SIGTERM, then SIGKILL past a deadline) when the object goes away. Its stdin is a
// pipe held by the test process, so the service also ends if the tests die.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::test_support {

class DevService {
 public:
  // Waits up to 10 s for the service to say which port it listens on.
  static std::expected<DevService, std::string> start(const std::vector<std::string>& flags = {});

  DevService(DevService&& other) noexcept;
  DevService& operator=(DevService&& other) noexcept;
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;
  ~DevService();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;                  // "https://127.0.0.1:N"
  std::string url(std::string_view path) const;  // base_url() + path
  // GET /__record through the client's own https_fetch (10 s deadline), parsed.
  std::expected<nlohmann::json, std::string> record() const;
  // Stops the service; its exit status, or nullopt if it had to be killed or was not running.
  std::optional<int> stop();

 private:
  DevService() = default;
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace corvantis::test_support
