#include "net/base64url.h"

#include <cstdint>

namespace corvantis {

std::string base64url_encode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto digit = [](std::uint32_t group, int shift) {
    return kAlphabet[(group >> shift) & 63U];
  };

  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                std::uint32_t{bytes[i + 2]};
    out += digit(group, 18);
    out += digit(group, 12);
    out += digit(group, 6);
    out += digit(group, 0);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += digit(group, 18);
    out += digit(group, 12);
    if (rest == 2) out += digit(group, 6);
  }
  return out;
}

}  // namespace corvantis
