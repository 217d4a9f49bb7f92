#include "support/connect_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

namespace corvantis::test_support {
namespace {

using namespace std::chrono_literals;

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::expected<ConnectProxy, std::string> ConnectProxy::start(std::vector<std::string> flags) {
  std::string folder = (std::filesystem::temp_directory_path() / "corvantis-proxy-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected("mkdtemp failed");
  for (auto& flag : flags) {
    if (flag == "--intercept") flag = "--intercept=" + folder + "/interception";
  }
  std::vector<std::string> args{
      "python3", CORVANTIS_CONNECT_PROXY_SCRIPT, "--log", folder + "/log", "--lifetime", "600"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The proxy says "port N" on its standard output once it listens.
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(said[1]);
  if (failed != 0) {
    ::close(said[0]);
    return std::unexpected(std::string("cannot start the proxy: ") + std::strerror(failed));
  }
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{.fd = said[0], .events = POLLIN, .revents = 0};
    if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const ssize_t n = ::read(said[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(said[0]);
  int port = 0;
  if (std::sscanf(line.c_str(), "port %d", &port) != 1 || port <= 0 || port > 65535) {
    end(pid);
    return std::unexpected("the proxy named no port within 10 s: \"" + line + "\"");
  }
  return ConnectProxy(pid, folder, static_cast<std::uint16_t>(port));
}

ConnectProxy::ConnectProxy(ConnectProxy&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), folder_(std::move(other.folder_)), port_(other.port_) {}

ConnectProxy::~ConnectProxy() {
  end(pid_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::vector<std::string> ConnectProxy::log() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ + "/log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace corvantis::test_support
