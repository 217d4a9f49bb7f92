#include "support/devservice_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "devservice_paths.h"
#include "net/https_client.h"

extern char** environ;

namespace corvantis::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto START_DEADLINE = 10s;
constexpr auto STOP_DEADLINE = 5s;
constexpr auto RECORD_DEADLINE = 10s;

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
  DevService service;
  service.stdin_fd_ = to_child[1];
  service.stdout_fd_ = from_child[0];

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
  service.pid_ = pid;

  std::string line;
  const auto until = Clock::now() + START_DEADLINE;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::unexpected("the devservice did not print its port within 10 s");
    pollfd entry{.fd = service.stdout_fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(service.stdout_fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const auto status = service.stop();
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
  service.port_ = static_cast<std::uint16_t>(port);
  return service;
}

DevService::DevService(DevService&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      port_(std::exchange(other.port_, 0)) {}

DevService& DevService::operator=(DevService&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

DevService::~DevService() { release(); }

void DevService::release() {
  stop();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

std::string DevService::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string DevService::url(std::string_view path) const { return base_url() + std::string(path); }

std::expected<nlohmann::json, std::string> DevService::record() const {
  HttpRequest request;
  request.url = url("/__record");
  request.headers = {{"User-Agent", "Corvantis/0.1.10"}};
  // On a thread of its own that owns its request, so a stuck service costs a deadline, not a hang.
  auto task = std::make_shared<std::packaged_task<std::expected<HttpResponse, HttpError>()>>(
      [request] { return https_fetch(request); });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(RECORD_DEADLINE) != std::future_status::ready) {
    return std::unexpected(request.url + " did not answer within 10 s");
  }
  auto response = answer.get();
  if (!response) return std::unexpected(response.error().description);
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("/__record is not JSON: " + response->body);
  return parsed;
}

std::optional<int> DevService::stop() {
  if (pid_ <= 0) return std::nullopt;
  bool reaped = false;
  ::kill(pid_, SIGTERM);
  auto status = wait_exit(pid_, STOP_DEADLINE, reaped);
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, STOP_DEADLINE, reaped);
    status = std::nullopt;
  }
  pid_ = -1;
  return status;
}

}  // namespace corvantis::test_support
