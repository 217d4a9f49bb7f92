#pragma once
#include <span>
#include <string>

namespace corvantis {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);

// The value of one hexadecimal digit of either case, or -1.
int hex_value(char c);

}  // namespace corvantis
