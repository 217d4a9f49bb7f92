#pragma once
// cpp-httplib's routing and HTTP handling over our own TLS layer. Owning the TLS stream lets the
// service keep each request's head exactly as it arrived, so handlers can report header lines in
// the order the client sent them (httplib itself keeps headers sorted by name).
#include <httplib.h>
#include <openssl/ssl.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devservice {

// What the handler running on this thread may know beyond httplib's Request.
struct RequestContext {
  std::string raw_head;  // request line and header lines, CRLF-separated, as received
  std::string accept_encoding;

  // The header lines as (name, value), in the order they were sent.
  std::vector<std::pair<std::string, std::string>> header_lines() const;
};
const RequestContext& current_request();

class TlsServer final : public httplib::Server {
 public:
  static std::expected<std::unique_ptr<TlsServer>, std::string> create(const std::string& cert_path,
                                                                       const std::string& key_path);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() override = default;

  // Called for every request before routing.
  std::function<void(const httplib::Request&, const RequestContext&)> on_request;

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  using Context = std::unique_ptr<SSL_CTX, ContextFree>;

  explicit TlsServer(Context context) : context_(std::move(context)) {}
  bool process_and_close_socket(int sock) override;

  Context context_;
};

}  // namespace devservice
