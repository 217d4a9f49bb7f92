// Where the release check reads the latest release: the static copies of the feed, then the API,
// against the devservice (its copy at the release host's path, its API with GitHub's rate limit).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "release_service.h"
#include "updater/release_check.h"

namespace corvantis {
namespace {

using test_support::DevService;
using namespace std::chrono_literals;

constexpr std::string_view API_PATH = "/repos/tesvoka/corvantis/releases/latest";

struct Checked {
  CheckOutcome outcome = CheckOutcome::skipped;
  std::vector<AppEvent> events;
};

Checked check(const ReleaseSources& sources, const ReleaseCheckContext& context = {}) {
  EventLoop loop;
  const auto outcome =
      test_support::with_deadline([proxy = loop.proxy(), sources,
                                   context] { return run_release_check(proxy, sources, context); },
                                  60s);
  EXPECT_TRUE(outcome) << "run_release_check did not end within 60 s";
  Checked checked{outcome.value_or(CheckOutcome::skipped), {}};
  loop.drain([&](AppEvent&& event) {
    checked.events.push_back(std::move(event));
    return true;
  });
  return checked;
}

std::optional<std::string> offered(const Checked& checked) {
  for (const auto& event : checked.events) {
    if (const auto* available = std::get_if<UpdateAvailable>(&event)) {
      return available->release.version;
    }
  }
  return std::nullopt;
}

ReleaseSources sources_of(const DevService& service, int copies = 1) {
  ReleaseSources sources{{}, service.url(API_PATH)};
  for (int i = 0; i < copies; ++i) sources.copies.push_back(service.url(FEED_COPY_PATH));
  return sources;
}

// The first source that answers decides; a copy that cannot be read or names a release its
// publisher did not sign is passed over, and the API is asked only when no copy answered.
TEST(ReleaseSources, TheCopiesFirstThenTheApi) {
  if (is_development_build()) GTEST_SKIP() << "these tests run from a folder named target";
  const struct {
    const char* copy;
    std::optional<std::string> version;  // offered
    int api_requests;
  } cases[] = {
      {"same", "0.2.0", 0},
      {"none", "0.2.0", 1},
      {"broken", "0.2.0", 1},
      // A newer tag the signature does not cover: passed over, the API's signed answer wins.
      {"forged", "0.2.0", 1},
      // An older release: the copy answered; nothing newer, and the API is left alone.
      {"older", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    auto service = DevService::start({"--release-copy", c.copy});
    ASSERT_TRUE(service) << service.error();
    const auto checked = check(sources_of(*service));
    EXPECT_EQ(offered(checked), c.version);
    const auto record = test_support::release_record(*service);
    EXPECT_EQ(record.value("copyRequests", -1), 1);
    EXPECT_EQ(record.value("apiRequests", -1), c.api_requests);
  }
  // A copy whose host is gone is passed over for the next one.
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();
  auto sources = sources_of(*service);
  sources.copies.insert(sources.copies.begin(),
                        "https://127.0.0.1:1" + std::string(FEED_COPY_PATH));
  EXPECT_EQ(offered(check(sources)), "0.2.0");
  EXPECT_EQ(test_support::release_record(*service).value("apiRequests", -1), 0);
}

// Once the API says its limit is spent, this installation asks it nothing before the time it
// named, start after start (the wait is in a file), and asks again after it.
TEST(ReleaseSources, TheApisLimitIsRespectedAcrossStarts) {
  if (is_development_build()) GTEST_SKIP() << "these tests run from a folder named target";
  auto service = DevService::start({"--release-copy", "none", "--release-feed-limit", "1"});
  ASSERT_TRUE(service) << service.error();
  const auto folder = std::filesystem::temp_directory_path() / "corvantis-api-limit-test";
  std::filesystem::remove_all(folder);
  auto now = WallClock::now();
  const ReleaseCheckContext context{folder / "release-api-wait", [&now] { return now; }};
  const auto api = [&] { return test_support::release_record(*service).value("apiRequests", -1); };

  EXPECT_EQ(offered(check(sources_of(*service), context)), "0.2.0");
  EXPECT_EQ(check(sources_of(*service), context).outcome, CheckOutcome::failed);  // the 403
  EXPECT_EQ(api(), 2);
  const auto until = load_api_wait(*context.api_wait_file);
  ASSERT_TRUE(until);
  EXPECT_GT(*until, now + 3500s);
  // Later starts, within the hour: the copies are asked, the API is not.
  for (int start = 0; start < 3; ++start) {
    now += 10min;
    EXPECT_EQ(check(sources_of(*service), context).outcome, CheckOutcome::failed);
  }
  EXPECT_EQ(api(), 2);
  EXPECT_EQ(test_support::release_record(*service).value("copyRequests", -1), 5);
  now = *until + 1s;
  (void)check(sources_of(*service), context);
  EXPECT_EQ(api(), 3);
  std::filesystem::remove_all(folder);
}

// No source reached for want of the network: the dispatcher is told, so that it checks again once
// the client is online.
TEST(ReleaseSources, NoNetworkIsSaid) {
  if (is_development_build()) GTEST_SKIP() << "these tests run from a folder named target";
  const ReleaseSources gone{{"https://127.0.0.1:1" + std::string(FEED_COPY_PATH)},
                            "https://127.0.0.1:1" + std::string(API_PATH)};
  const auto checked = check(gone);
  EXPECT_EQ(checked.outcome, CheckOutcome::offline);
  ASSERT_EQ(checked.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ReleaseCheckOffline>(checked.events[0]));
}

}  // namespace
}  // namespace corvantis
