#pragma once
#include <span>
#include <string>

namespace corvantis {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace corvantis
