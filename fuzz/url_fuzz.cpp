// Feeds arbitrary bytes to the URL parser, alone and against a base, and through the service
// configuration rules. A NUL byte, if any, splits the input into a base and a reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "net/url.h"

namespace {

void check_round_trip(const corvantis::Url& url) {
  // A serialized URL parses back to itself: a cheap oracle beyond "does not crash".
  const std::string href = url.href();
  auto again = corvantis::parse_url(href);
  if (!again || again->href() != href) std::abort();
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) {
    if (auto url = corvantis::parse_url(input)) check_round_trip(*url);
    static const auto base = corvantis::parse_url("https://user:pw@svc.example:8443/a/b/c?q#f");
    if (auto url = corvantis::parse_url(input, &*base)) check_round_trip(*url);
    (void)corvantis::service_config_from(input);
  } else {
    auto base = corvantis::parse_url(input.substr(0, nul));
    if (base) {
      if (auto url = corvantis::parse_url(input.substr(nul + 1), &*base)) check_round_trip(*url);
    }
  }
  return 0;
}
