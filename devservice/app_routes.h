#pragma once
// The service's web app, what the shell shows once access is granted: the exchange of the code
// from the handshake for a session cookie, the app and overlay pages, and the pages the shell's
// end-to-end tests load (a frame host and a cross-origin forger). Pages report to /app/report.
#include <httplib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "handshake.h"

namespace devservice {

class AppRoutes {
 public:
  explicit AppRoutes(Handshake& handshake) : handshake_(handshake) {}

  // GET /app/exchange, /app, /app/help, /client/overlay, /e2e/frame-host, /e2e/forger;
  // POST /app/report.
  void install(httplib::Server& server);

  // The port the service listens on, which frame-host children must use. Set before serving.
  void set_port(int port) { port_ = port; }

  // {"exchanges": [...], "pageReports": [...]} for GET /__record.
  nlohmann::json record();

 private:
  struct Exchange {
    std::string code;
    std::string cookie_session;  // the session id the request's Cookie carried, or empty
    bool accepted = false;
    std::string issued_session;
  };

  void exchange(const httplib::Request& request, httplib::Response& response);
  void app(const httplib::Request& request, httplib::Response& response);
  void overlay(const httplib::Request& request, httplib::Response& response);
  void report(const httplib::Request& request, httplib::Response& response);
  void frame_host(const httplib::Request& request, httplib::Response& response);
  bool signed_in(const httplib::Request& request);
  bool is_own_origin_url(std::string_view url) const;

  Handshake& handshake_;
  int port_ = 0;
  std::mutex mutex_;
  std::unordered_set<std::string> sessions_;
  std::deque<std::string> session_order_;
  std::deque<Exchange> exchanges_;
  std::deque<nlohmann::json> reports_;
};

}  // namespace devservice
