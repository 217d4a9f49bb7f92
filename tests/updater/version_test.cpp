#include "updater/version.h"

#include <gtest/gtest.h>

#include <string_view>

#include "build_config.h"

namespace corvantis {
namespace {

TEST(ParseVersion, OneNumberPerPartAndUnreadablePartsCountAsZero) {
  struct Case {
    std::string_view text;
    VersionNumber expected;
  };
  const Case cases[] = {
      {"0.1.10", {0, 1, 10}},
      {"0.2", {0, 2}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {".", {0, 0}},
      {"1.0.0-beta", {1, 0, 0}},
      {"V1.0.0", {0, 0, 0}},
      {"+5.+0", {5, 0}},
      {"-5", {0}},
      {"++5", {0}},
      {"+", {0}},
      {"5+", {0}},
      {"1 2", {0}},
      {"0x10", {0}},
      {"007.010", {7, 10}},
      {"18446744073709551615", {18446744073709551615u}},
      {"18446744073709551616", {0}},
      {"99999999999999999999", {0}},
      // Unicode White_Space around a part goes, whatever its kind; inside it, the part is lost.
      {" 0.1.11 ", {0, 1, 11}},
      {"\t1\n.\r2\v.\f3", {1, 2, 3}},
      {"\xC2\xA0"
       "4\xE3\x80\x80.\xE2\x80\xA8"
       "5\xC2\x85",
       {4, 5}},  // NBSP, ideographic, LS, NEL
      {"\xE2\x80\x8B"
       "6",
       {0}},                  // a zero-width space is not White_Space
      {"\xEF\xBC\x97", {0}},  // a full-width digit is not an ASCII digit
      {"\xFF"
       "7",
       {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

TEST(IsNewerVersion, FirstDifferingPositionDecidesAndMissingPositionsAreZero) {
  struct Case {
    std::string_view candidate;
    std::string_view current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.10", false},
      {"0.1.11", "0.1.10", true},
      {"0.2", "0.1.10", true},
      {"0.1.9", "0.1.10", false},
      {"0.1.10.1", "0.1.10", true},
      {"0.1.10.0", "0.1.10", false},
      {"0.1.10.0.0.0", "0.1.10", false},
      {"0.1", "0.1.10", false},
      {"1.0.0-beta", "0.1.10", true},
      {"V1.0.0", "0.1.10", false},
      {" 0.1.11 ", "0.1.10", true},
      {"1", "0.99.99", true},
      {"0.1.10", "0.1.11", false},
      {"18446744073709551615", "18446744073709551614.9", true},
      {"99999999999999999999.1", "0.1.10", false},  // [0, 1]
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(parse_version(c.candidate), parse_version(c.current)), c.newer)
        << c.candidate << " against " << c.current;
  }
  // Empty lists are all zeros.
  EXPECT_FALSE(is_newer_version(VersionNumber{}, VersionNumber{0, 0}));
  EXPECT_TRUE(is_newer_version(VersionNumber{0, 0, 1}, VersionNumber{}));
}

TEST(IsNewerVersion, TheRunningVersionIsTheOneInTheUserAgent) {
  EXPECT_EQ(APP_VERSION, "0.1.10");
  EXPECT_EQ(parse_version(APP_VERSION), (VersionNumber{0, 1, 10}));
}

}  // namespace
}  // namespace corvantis
