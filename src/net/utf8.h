#pragma once
#include <string>
#include <string_view>

namespace corvantis {

bool is_valid_utf8(std::string_view text);

// Each ill-formed part becomes U+FFFD (the maximal-subpart rule of the Encoding Standard).
std::string to_valid_utf8(std::string_view text);

}  // namespace corvantis
