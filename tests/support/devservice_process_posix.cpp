// DevService on Linux: the service is a child process of the test program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "devservice_paths.h"
#include "support/devservice_process.h"

extern char** environ;

namespace corvantis::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto START_DEADLINE = 10s;
constexpr auto STOP_DEADLINE = 5s;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The exit status once the child has ended within `deadline`; nullopt if it is still running.
std::optional<int> wait_exit(pid_t pid, Clock::duration deadline, bool& reaped) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0 && errno != EINTR) {
      reaped = true;
      return std::nullopt;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

class DevService::Running {
 public:
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    stop();
    close_fd(stdin_fd);
    close_fd(stdout_fd);
  }

  std::optional<int> stop() {
    if (pid <= 0) return std::nullopt;
    bool reaped = false;
    ::kill(pid, SIGTERM);
    auto status = wait_exit(pid, STOP_DEADLINE, reaped);
    if (!reaped) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, STOP_DEADLINE, reaped);
      status = std::nullopt;
    }
    pid = -1;
    return status;
  }

  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

std::expected<DevService, std::string> DevService::start(const std::vector<std::string>& flags) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  auto running = std::make_unique<Running>();
  running->stdin_fd = to_child[1];
  running->stdout_fd = from_child[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<std::string> args{devservice_paths::BINARY};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, devservice_paths::BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    return std::unexpected(std::string("cannot start ") + devservice_paths::BINARY + ": " +
                           std::strerror(spawned));
  }
  running->pid = pid;

  std::string line;
  const auto until = Clock::now() + START_DEADLINE;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::unexpected("the devservice did not print its port within 10 s");
    pollfd entry{.fd = running->stdout_fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(running->stdout_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const auto status = running->stop();
      return std::unexpected("the devservice ended before printing its port (exit status " +
                             (status ? std::to_string(*status) : std::string("unknown")) + ")");
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  int port = 0;
  const std::string_view text(line);
  const auto [end, error] = text.starts_with("port ")
                                ? std::from_chars(text.data() + 5, text.data() + text.size(), port)
                                : std::from_chars_result{text.data(), std::errc::invalid_argument};
  if (error != std::errc{} || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return std::unexpected("unexpected first line from the devservice: \"" + line + "\"");
  }
  return DevService(std::move(running), static_cast<std::uint16_t>(port));
}

DevService::DevService(std::unique_ptr<Running> running, std::uint16_t port)
    : running_(std::move(running)), port_(port) {}
DevService::DevService(DevService&& other) noexcept = default;
DevService& DevService::operator=(DevService&& other) noexcept = default;
DevService::~DevService() = default;

std::optional<int> DevService::stop() { return running_ ? running_->stop() : std::nullopt; }

std::string devservice_ca_path() { return devservice_paths::CA_CERTIFICATE; }

std::expected<std::uint16_t, std::string> free_loopback_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  ::close(probe);
  if (!bound) return std::unexpected(std::string("bind: ") + std::strerror(error));
  return ntohs(address.sin_port);
}

}  // namespace corvantis::test_support
