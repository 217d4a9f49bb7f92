#pragma once
// Release versions as the update check compares them: dot-separated unsigned numbers.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvantis {

using VersionNumber = std::vector<std::uint64_t>;

// One number per "."-separated part, each trimmed of Unicode White_Space and read as an optional
// "+" then decimal digits; a part that does not read (empty, a letter, a sign, an overflow)
// counts as 0 and is kept, so "1.0.0-beta" is [1, 0, 0] and "" is [0].
VersionNumber parse_version(std::string_view text);

// Whether `candidate` is greater than `current` at their first differing position, the shorter
// list reading as 0 past its end (so trailing zeros never make a version newer).
bool is_newer_version(std::span<const std::uint64_t> candidate,
                      std::span<const std::uint64_t> current);

}  // namespace corvantis
