#pragma once
// Small pieces shared by the service's routes.
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace devservice {

// For routes that accept a request and never answer: only the end of the process ends them.
[[noreturn]] void block_until_exit();

// Sets the body, gzip-encoded (with its Content-Encoding) when `gzip_encoded`.
void set_body(httplib::Response& response, std::string_view body, const char* content_type,
              bool gzip_encoded = false);

void set_redirect(httplib::Response& response, int code, const std::string& location);

// A command-line switch, "--name value" or "--name=value".
struct Switch {
  std::string_view name;
  std::optional<std::string_view> inline_value;
};
Switch split_switch(std::string_view argument);

}  // namespace devservice
