#include "test_routes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "common.h"
#include "tls_server.h"

namespace devservice {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t SLOW_BLOCKS = 20;
constexpr std::size_t SLOW_BLOCK_SIZE = 20;  // "slow block NN of 20\n"
constexpr std::size_t FAILURE_BODY_SIZE = 1 << 20;

void echo(const httplib::Request& request, httplib::Response& response) {
  const nlohmann::json answer = {{"method", request.method},
                                 {"target", request.target},
                                 {"headers", current_request().header_lines()},
                                 {"body", request.body}};
  set_body(response, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
           "application/json");
}

std::string slow_block(std::size_t index) {
  char text[64];
  std::snprintf(text, sizeof(text), "slow block %02zu of %02zu\n", index % 100, SLOW_BLOCKS);
  return text;
}

void redirect_chain(const httplib::Request& request, httplib::Response& response) {
  const int code = std::atoi(std::string(request.matches[1]).c_str());
  const int left = std::atoi(std::string(request.matches[2]).c_str());
  if (left <= 0) return echo(request, response);
  // Alternate reference forms so that the client's resolution is exercised: a relative path, an
  // absolute URL, and an absolute path for the last hop.
  std::string location;
  if (left == 1) {
    location = "/echo";
  } else if (left % 2 == 1) {
    location = std::to_string(left - 1);
  } else {
    location = "https://" + request.get_header_value("Host") + "/redirect/" + std::to_string(code) +
               "/" + std::to_string(left - 1);
  }
  set_redirect(response, code, location);
}

}  // namespace

std::string gzip_sample() {
  std::string text;
  for (int line = 0; line < 200; ++line) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "gzip line %03d: the same words again and again\n", line);
    text += buffer;
  }
  return text;
}

void install_test_routes(httplib::Server& server) {
  server.Get("/echo", echo);
  server.Post("/echo", echo);

  server.Get("/gzip", [](const httplib::Request&, httplib::Response& response) {
    set_body(response, gzip_sample(), "text/plain", true);
  });

  server.Get("/corrupt-gzip", [](const httplib::Request&, httplib::Response& response) {
    // A valid gzip header, then bytes no inflater accepts (block type 3 is reserved).
    std::string body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    body.append(32, '\xff');
    response.set_header("Content-Encoding", "gzip");
    response.set_content(body, "text/plain");
  });

  server.Get("/truncated", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "text/plain",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // closes before the 1000 bytes
                                    const std::string part(100, 't');
                                    return sink.write(part.data(), part.size());
                                  });
  });

  server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(SLOW_BLOCKS * SLOW_BLOCK_SIZE, "text/plain",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) std::this_thread::sleep_for(30ms);
                                    const std::string block = slow_block(offset / SLOW_BLOCK_SIZE);
                                    return sink.write(block.data(), block.size());
                                  });
  });

  server.Get("/status/([0-9]+)", [](const httplib::Request& request, httplib::Response& response) {
    const int status = std::atoi(std::string(request.matches[1]).c_str());
    if (status < 200 || status > 599) {
      response.status = 400;
      return;
    }
    response.status = status;
    if (status < 400)
      return set_body(response, "status " + std::to_string(status) + "\n", "text/plain");
    // A body that takes half a minute to come: a client that reads failure bodies waits for it.
    response.set_content_provider(FAILURE_BODY_SIZE, "text/plain",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) {
                                      std::this_thread::sleep_for(30s);
                                      return false;
                                    }
                                    const std::string first(1024, 'f');
                                    return sink.write(first.data(), first.size());
                                  });
  });

  server.Get("/redirect/([0-9]+)/([0-9]+)", redirect_chain);
  server.Post("/redirect/([0-9]+)/([0-9]+)", redirect_chain);

  server.Get("/redirect-to", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 302;
    if (request.has_param("url")) response.set_header("Location", request.get_param_value("url"));
    set_body(response, "redirecting\n", "text/plain");
  });

  for (const int code : {307, 308}) {
    server.Post("/" + std::to_string(code),
                [code](const httplib::Request&, httplib::Response& response) {
                  response.status = code;
                  response.set_header("Location", "/echo");
                  set_body(response, nlohmann::json{{"status", code}, {"location", "/echo"}}.dump(),
                           "application/json");
                });
  }

  server.Get("/never", [](const httplib::Request&, httplib::Response&) { block_until_exit(); });
}

}  // namespace devservice
