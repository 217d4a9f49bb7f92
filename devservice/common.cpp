#include "common.h"

#include <condition_variable>
#include <mutex>

#include "crypto.h"

namespace devservice {

void block_until_exit() {
  std::mutex mutex;
  std::condition_variable never_notified;
  std::unique_lock lock(mutex);
  for (;;) never_notified.wait(lock);
}

void set_body(httplib::Response& response, std::string_view body, const char* content_type,
              bool gzip_encoded) {
  if (gzip_encoded) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(gzip(body), content_type);
  } else {
    response.set_content(std::string(body), content_type);
  }
}

void set_redirect(httplib::Response& response, int code, const std::string& location) {
  response.status = code;
  response.set_header("Location", location);
  response.set_content("redirecting\n", "text/plain");
}

Switch split_switch(std::string_view argument) {
  const auto equals = argument.find('=');
  if (!argument.starts_with("--") || equals == std::string_view::npos) return {argument, {}};
  return {argument.substr(0, equals), argument.substr(equals + 1)};
}

}  // namespace devservice
