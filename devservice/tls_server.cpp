#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string_view>

namespace devservice {
namespace {

constexpr int IO_TIMEOUT_MS = 30'000;

thread_local RequestContext this_request;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool wait_for(int sock, short events) {
  pollfd entry{.fd = sock, .events = events, .revents = 0};
  return ::poll(&entry, 1, IO_TIMEOUT_MS) > 0;
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(sock, generic, &length) : ::getsockname(sock, generic, &length)) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// A request line in absolute form ("GET https://host:port/path HTTP/1.1"), which a server must
// accept and which some clients send through a proxy's tunnel (Wine's WinHTTP), made the origin
// form httplib routes ("GET /path HTTP/1.1"), in place. Returns the new length.
int to_origin_form(char* data, int length) {
  const std::string_view text(data, static_cast<std::size_t>(length));
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return length;
  const auto scheme_end = text.find("://", space + 1);
  const auto target =
      text.substr(space + 1, scheme_end == std::string_view::npos ? 0 : scheme_end - space - 1);
  if (target != "https" && target != "http") return length;
  const auto path = text.find('/', scheme_end + 3);
  const auto line_end = text.find("\r\n");
  if (path == std::string_view::npos || path > line_end) return length;
  const std::size_t cut = path - (space + 1);
  std::memmove(data + space + 1, data + path, static_cast<std::size_t>(length) - path);
  return length - static_cast<int>(cut);
}

// A TLS connection seen by httplib as a Stream; remembers the bytes of the request head.
class TlsStream final : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl) : sock_(sock), ssl_(ssl) {}

  bool is_readable() const override {
    return !line_.empty() || SSL_pending(ssl_) > 0 || wait_for(sock_, POLLIN);
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT); }

  ssize_t read(char* buffer, std::size_t size) override {
    int n = 0;
    if (!line_read_) {
      // The whole request line first, so that its target can be put in origin form.
      char block[4096];
      while (line_.find("\r\n") == std::string::npos && line_.size() < 16384) {
        if (SSL_pending(ssl_) == 0 && !wait_for(sock_, POLLIN)) return -1;
        const int got = SSL_read(ssl_, block, sizeof block);
        if (got <= 0) return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        line_.append(block, static_cast<std::size_t>(got));
      }
      line_.resize(
          static_cast<std::size_t>(to_origin_form(line_.data(), static_cast<int>(line_.size()))));
      line_read_ = true;
    }
    if (!line_.empty()) {
      n = static_cast<int>(std::min<std::size_t>({size, line_.size(), INT_MAX}));
      std::memcpy(buffer, line_.data(), static_cast<std::size_t>(n));
      line_.erase(0, static_cast<std::size_t>(n));
    } else {
      n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n <= 0) return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    if (!head_complete_) {
      head_.append(buffer, static_cast<std::size_t>(n));
      if (const auto end = head_.find("\r\n\r\n"); end != std::string::npos) {
        head_.resize(end + 2);
        head_complete_ = true;
      }
    }
    return n;
  }

  ssize_t write(const char* data, std::size_t size) override {
    const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    return n > 0 ? n : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  int socket() const override { return sock_; }

  const std::string& head() const { return head_; }

 private:
  int sock_;
  SSL* ssl_;
  std::string head_;
  bool head_complete_ = false;
  std::string line_;  // the start of the request, read ahead to its first line
  bool line_read_ = false;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> RequestContext::header_lines() const {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string_view head = raw_head;
  bool request_line = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const auto line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    lines.emplace_back(
        std::string(trim(line.substr(0, colon))),
        colon == std::string_view::npos ? "" : std::string(trim(line.substr(colon + 1))));
  }
  return lines;
}

const RequestContext& current_request() { return this_request; }

std::expected<std::unique_ptr<TlsServer>, std::string> TlsServer::create(
    const std::string& cert_path, const std::string& key_path) {
  Context context(SSL_CTX_new(TLS_server_method()));
  if (!context) return std::unexpected("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context.get(), cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    return std::unexpected("cannot load " + cert_path + " and " + key_path);
  }
  // The constructor is private, hence no make_unique.
  return std::unique_ptr<TlsServer>(new TlsServer(std::move(context)));
}

bool TlsServer::process_and_close_socket(int sock) {
  const timeval timeout{.tv_sec = IO_TIMEOUT_MS / 1000, .tv_usec = 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

  bool ok = false;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
  if (ssl && SSL_set_fd(ssl.get(), sock) == 1 && SSL_accept(ssl.get()) == 1) {
    TlsStream stream(sock, ssl.get());
    bool closed = false;
    // One request per connection: the client opens a new one for each request anyway.
    ok = process_request(stream, true, closed, [&](httplib::Request& request) {
      this_request.raw_head = stream.head();
      this_request.accept_encoding = request.get_header_value("Accept-Encoding");
      // Without it httplib never compresses an answer on its own; handlers encode themselves.
      request.headers.erase("Accept-Encoding");
      if (on_request) on_request(request, this_request);
    });
    SSL_shutdown(ssl.get());
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace devservice
