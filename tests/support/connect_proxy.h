#pragma once
// The tests' CONNECT proxy (connect_proxy.py) as a child process: started with its switches
// (--auth, --refuse, --intercept …), on a loopback port it picks, stopped when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace corvantis::test_support {

class ConnectProxy {
 public:
  // Waits up to 10 s for the proxy to name its port.
  static std::expected<ConnectProxy, std::string> start(std::vector<std::string> flags = {});

  ConnectProxy(ConnectProxy&& other) noexcept;
  ConnectProxy& operator=(ConnectProxy&&) = delete;
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the proxy did so far, one line per step ("CONNECT 127.0.0.1:N", "TUNNEL", "407" …).
  std::vector<std::string> log() const;
  // The folder it was given for --intercept: its root is root.pem there.
  const std::string& folder() const { return folder_; }

 private:
  ConnectProxy(pid_t pid, std::string folder, std::uint16_t port)
      : pid_(pid), folder_(std::move(folder)), port_(port) {}
  pid_t pid_ = -1;
  std::string folder_;
  std::uint16_t port_ = 0;
};

// Sets an environment variable for the scope (unset when `value` is null), then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace corvantis::test_support
