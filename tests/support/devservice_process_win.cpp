// DevService on Windows: the service is a Linux program, so devservice_launcher.py starts it on
// our behalf. A connection to the launcher per service: "start" with the switches, the port in
// return; the service lives while the connection is open, and "stop" returns its exit status.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "support/devservice_process.h"

namespace corvantis::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The launcher gives the service 10 s to start and 5 s + 5 s to stop; a little more for the way.
constexpr auto START_DEADLINE = 15s;
constexpr auto STOP_DEADLINE = 15s;
constexpr const char* LAUNCHER_VARIABLE = "CORVANTIS_TEST_LAUNCHER_PORT";

// Winsock for the life of the program.
bool winsock_ready() {
  static const struct Winsock {
    bool ready = false;
    Winsock() {
      WSADATA data;
      ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
      if (ready) WSACleanup();
    }
  } winsock;
  return winsock.ready;
}

std::string socket_error(std::string_view what) {
  return std::string(what) + " failed (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

struct Socket {
  SOCKET handle = INVALID_SOCKET;
  Socket() = default;
  explicit Socket(SOCKET s) : handle(s) {}
  Socket(Socket&& other) noexcept : handle(std::exchange(other.handle, INVALID_SOCKET)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() { close(); }
  void close() {
    if (handle != INVALID_SOCKET) closesocket(std::exchange(handle, INVALID_SOCKET));
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::expected<void, std::string> send_all(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    const int sent = send(s, data.data(), static_cast<int>(data.size()), 0);
    if (sent == SOCKET_ERROR) return std::unexpected(socket_error("send to the launcher"));
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// One line from the launcher, without its end; it sends exactly one per request.
std::expected<std::string, std::string> read_line(SOCKET s, Clock::duration deadline) {
  std::string line;
  const auto until = Clock::now() + deadline;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::unexpected("the launcher did not answer in time");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{static_cast<long>(left.count() / 1000),
                 static_cast<long>(left.count() % 1000) * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) return std::unexpected(socket_error("select"));
    if (ready == 0) continue;
    char buffer[256];
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n == SOCKET_ERROR) return std::unexpected(socket_error("recv from the launcher"));
    if (n == 0) return std::unexpected("the launcher closed the connection");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  return line;
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "x" and the switch's bytes in hex: any byte gets through, and no switch runs into the next.
std::string start_request(const std::vector<std::string>& flags) {
  constexpr char HEX[] = "0123456789abcdef";
  std::string request = "start";
  for (const auto& flag : flags) {
    request += " x";
    for (const char c : flag) {
      const auto byte = static_cast<unsigned char>(c);
      request += HEX[byte >> 4];
      request += HEX[byte & 15];
    }
  }
  return request + "\n";
}

}  // namespace

class DevService::Running {
 public:
  explicit Running(Socket connection) : connection_(std::move(connection)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop(); }

  SOCKET handle() const { return connection_.handle; }

  std::optional<int> stop() {
    if (connection_.handle == INVALID_SOCKET) return std::nullopt;
    std::optional<int> status;
    if (send_all(connection_.handle, "stop\n")) {
      const auto answer = read_line(connection_.handle, STOP_DEADLINE);
      if (answer && answer->starts_with("exit ")) {
        status = number(std::string_view(*answer).substr(5));
      }
    }
    // Closing is enough for the launcher to stop the service, whatever became of the answer.
    connection_.close();
    return status;
  }

 private:
  Socket connection_;
};

std::expected<DevService, std::string> DevService::start(const std::vector<std::string>& flags) {
  const char* variable = std::getenv(LAUNCHER_VARIABLE);
  const auto launcher = number(variable != nullptr ? variable : "");
  if (!launcher || *launcher <= 0 || *launcher > 65535) {
    return std::unexpected(std::string(LAUNCHER_VARIABLE) +
                           " names no launcher port: run the tests through "
                           "tests/support/wine_integration.sh");
  }
  if (!winsock_ready()) return std::unexpected("Winsock did not start");
  Socket connection(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (connection.handle == INVALID_SOCKET) return std::unexpected(socket_error("socket"));
  const sockaddr_in address = loopback(static_cast<std::uint16_t>(*launcher));
  if (connect(connection.handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      SOCKET_ERROR) {
    return std::unexpected(socket_error("connect to the launcher"));
  }
  auto running = std::make_unique<Running>(std::move(connection));
  if (auto sent = send_all(running->handle(), start_request(flags)); !sent) {
    return std::unexpected(sent.error());
  }
  const auto answer = read_line(running->handle(), START_DEADLINE);
  if (!answer) return std::unexpected(answer.error());
  if (answer->starts_with("error ")) return std::unexpected(answer->substr(6));
  const auto port =
      answer->starts_with("port ") ? number(std::string_view(*answer).substr(5)) : std::nullopt;
  if (!port || *port <= 0 || *port > 65535) {
    return std::unexpected("unexpected answer from the launcher: \"" + *answer + "\"");
  }
  return DevService(std::move(running), static_cast<std::uint16_t>(*port));
}

DevService::DevService(std::unique_ptr<Running> running, std::uint16_t port)
    : running_(std::move(running)), port_(port) {}
DevService::DevService(DevService&& other) noexcept = default;
DevService& DevService::operator=(DevService&& other) noexcept = default;
DevService::~DevService() = default;

std::optional<int> DevService::stop() { return running_ ? running_->stop() : std::nullopt; }

std::string devservice_ca_path() {
  const char* path = std::getenv("CORVANTIS_TEST_CA");
  return path != nullptr ? path : "";
}

std::expected<std::uint16_t, std::string> free_loopback_port() {
  if (!winsock_ready()) return std::unexpected("Winsock did not start");
  Socket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (probe.handle == INVALID_SOCKET) return std::unexpected(socket_error("socket"));
  sockaddr_in address = loopback(0);
  int length = sizeof address;
  if (bind(probe.handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
          SOCKET_ERROR ||
      getsockname(probe.handle, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    return std::unexpected(socket_error("bind"));
  }
  return ntohs(address.sin_port);
}

}  // namespace corvantis::test_support
