#include "updater/version.h"

#include <algorithm>
#include <array>
#include <limits>

namespace corvantis {
namespace {

// Unicode's White_Space set, which is fixed: spelt out in UTF-8 so every platform trims alike
// (the ICU that Windows ships has no property functions the client can count on).
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const auto space : WHITE_SPACE) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::uint64_t read_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

VersionNumber parse_version(std::string_view text) {
  VersionNumber numbers;
  for (;;) {
    const auto dot = text.find('.');
    numbers.push_back(read_part(trim_white_space(text.substr(0, dot))));
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer_version(std::span<const std::uint64_t> candidate,
                      std::span<const std::uint64_t> current) {
  const std::size_t positions = std::max(candidate.size(), current.size());
  for (std::size_t k = 0; k < positions; ++k) {
    const std::uint64_t a = k < candidate.size() ? candidate[k] : 0;
    const std::uint64_t b = k < current.size() ? current[k] : 0;
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace corvantis
