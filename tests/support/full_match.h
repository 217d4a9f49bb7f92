#pragma once
// A whole-text regular expression matcher (ECMAScript, std::regex) that reads the same on every
// platform: gtest's MatchesRegex takes POSIX expressions on Linux but only a reduced syntax on
// Windows, without bracket expressions or counts.
#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace corvantis::test_support {

MATCHER_P(FullyMatches, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace corvantis::test_support
