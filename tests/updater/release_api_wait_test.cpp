#include "updater/release_api_wait.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvantis {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// GitHub's rate-limit answers as its documentation describes them, and what a client must then
// wait; a refusal for another reason imposes nothing.
TEST(ReleaseApiWait, TheAnswersOfARateLimit) {
  const WallClock::time_point now{seconds(1'800'000'000)};
  const struct {
    int status;
    std::vector<HttpHeader> headers;
    std::optional<seconds> wait;  // after now
  } cases[] = {
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1800000600"}}, seconds(600)},
      {429, {{"Retry-After", "120"}, {"x-ratelimit-remaining", "0"}}, seconds(120)},
      {403, {{"retry-after", " 30 "}}, seconds(30)},
      {403, {{"x-ratelimit-remaining", "0"}}, seconds(60)},  // no reset named
      {429, {}, seconds(60)},                                // a secondary limit
      {403, {}, std::nullopt},                               // forbidden, not limited
      {403, {{"x-ratelimit-remaining", "12"}}, std::nullopt},
      {404, {{"retry-after", "30"}}, std::nullopt},
      // A reset already past, or far away: never before now, never past a day.
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}, seconds(0)},
      {403, {{"retry-after", "99999999"}}, hours(24)},
  };
  for (const auto& c : cases) {
    const auto until = api_wait_until(c.status, c.headers, now);
    if (!c.wait) {
      EXPECT_FALSE(until) << c.status;
      continue;
    }
    ASSERT_TRUE(until) << c.status;
    EXPECT_EQ(*until - now, *c.wait) << c.status;
  }
}

TEST(ReleaseApiWait, KeptInItsFile) {
  const auto file = std::filesystem::temp_directory_path() / "corvantis-api-wait-test" / "wait";
  std::filesystem::remove_all(file.parent_path());
  EXPECT_FALSE(load_api_wait(file));
  const WallClock::time_point until{seconds(1'800'000'123)};
  save_api_wait(file, until);
  EXPECT_EQ(load_api_wait(file), until);
  std::filesystem::remove_all(file.parent_path());
}

}  // namespace
}  // namespace corvantis
