#pragma once
#include <span>
#include <string>

namespace corvantis {

// base64url alphabet (RFC 4648 section 5), without '=' padding.
std::string base64url_encode(std::span<const unsigned char> bytes);

}  // namespace corvantis
