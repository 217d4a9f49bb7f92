#pragma once
// Runs corvantis-devservice for a test: started with the given switches, on a port the OS picks,
// and stopped (SIGTERM, then SIGKILL past a deadline) when the object goes away. The service also
// ends if the tests die. On Linux it is a child process whose stdin is a pipe held here; on
// Windows (under Wine) the service, a Linux program, is started by devservice_launcher.py, whose
// port CORVANTIS_TEST_LAUNCHER_PORT names, and lives as long as the connection to the launcher.
#include <cstdint>
#include <expected>
#include <memory>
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
  class Running;  // the child process, or the connection to the launcher
  DevService(std::unique_ptr<Running> running, std::uint16_t port);

  std::unique_ptr<Running> running_;
  std::uint16_t port_ = 0;
};

// The service's test CA (PEM file) as this program reaches it.
std::string devservice_ca_path();

// A loopback port that was free a moment ago: bound, read and closed again.
std::expected<std::uint16_t, std::string> free_loopback_port();

}  // namespace corvantis::test_support
