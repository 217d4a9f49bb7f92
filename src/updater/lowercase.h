#pragma once
#include <string>
#include <string_view>

namespace corvantis {

// `text` (UTF-8; ill-formed parts read as U+FFFD) lowercased with Unicode's full, locale-neutral
// case mapping, which may change lengths: "İ" becomes "i̇", a word-final "Σ" becomes "ς".
std::string to_full_lowercase(std::string_view text);

}  // namespace corvantis
