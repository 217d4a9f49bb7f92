// The release check against the devservice's release feed over real TLS.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "release_config.h"
#include "release_service.h"
#include "support/system_http.h"
#include "updater/release_check.h"
#include "updater/release_signature.h"
#include "updater/update_policy.h"

namespace corvantis {
namespace {

using test_support::DevService;
using namespace std::chrono_literals;

constexpr std::string_view FEED_PATH = "/repos/tesvoka/corvantis/releases/latest";

std::expected<PublishedRelease, std::string> fetch(const DevService& service) {
  const std::string url = service.url(FEED_PATH);
  auto result = test_support::with_deadline([url] { return fetch_latest_release(url); }, 30s);
  if (!result) return std::unexpected("fetch_latest_release did not end within 30 s");
  return std::move(*result);
}

struct ReadCase {
  std::vector<std::string> flags;
  std::string version;
};

void expect_read(const ReadCase& c) {
  SCOPED_TRACE(testing::PrintToString(c.flags));
  auto service = DevService::start(c.flags);
  ASSERT_TRUE(service) << service.error();
  const auto published = fetch(*service);
  ASSERT_TRUE(published) << published.error();
  const ReleaseInfo* release = &published->release;
  const auto record = test_support::release_record(*service);
  EXPECT_EQ(release->version, c.version);
  EXPECT_EQ(release->installer_url, service->url("/downloads/Corvantis-Setup.exe"));
  EXPECT_EQ(release->sha256, record.value("installerSha256", ""));
}

struct FailureCase {
  std::vector<std::string> flags;
  // `{feed}` and `{origin}` stand for the service's feed URL and origin.
  std::string failure;
};

void expect_failure(const FailureCase& c) {
  SCOPED_TRACE(testing::PrintToString(c.flags));
  auto service = DevService::start(c.flags);
  ASSERT_TRUE(service) << service.error();
  std::string expected = c.failure;
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"{feed}", service->url(FEED_PATH)},
        {"{origin}", service->base_url()}}) {
    for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name)) {
      expected.replace(at, name.size(), value);
    }
  }
  const auto release = fetch(*service);
  ASSERT_FALSE(release) << release->release.version;
  EXPECT_EQ(release.error(), expected);
}

TEST(FetchLatestRelease, ReadsTheFeedWhateverWayItComes) {
  const ReadCase cases[] = {
      {{}, "0.2.0"},
      {{"--release-redirect", "5"}, "0.2.0"},  // the most the client follows
      {{"--release-assets", "odd-order", "--release-tag", "vv1.2.3"}, "1.2.3"},
      {{"--release-assets", "uppercase-digest"}, "0.2.0"},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(FetchLatestRelease, ReadsAGzipFeedAndCapsItsDecodedSize) {
  if (!test_support::system_decodes_gzip()) GTEST_SKIP() << test_support::NO_GZIP_DECODER;
  expect_read({{"--release-gzip"}, "0.2.0"});
  // The cap counts decoded bytes: a small gzip body that inflates past it fails as a plain one.
  expect_failure({{"--release-huge", "--release-gzip"},
                  "{feed}: Network Error: transfer stopped by the receiver: body larger than "
                  "10485760 bytes"});
}

// A feed that stops after its headers and a few bytes: the check gives up once nothing has come
// for 30 s, instead of holding on for good (and every later check of the running client with it).
TEST(FetchLatestRelease, AFeedThatStopsSendingEndsTheCheck) {
  auto service = DevService::start({"--release-stall-after", "40"});
  ASSERT_TRUE(service) << service.error();
  const std::string url = service->url(FEED_PATH);
  const auto result = test_support::with_deadline([url] { return fetch_latest_release(url); }, 90s);
  ASSERT_TRUE(result) << "the check was still waiting after 90 s";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), url + ": Network Error: no data received for 30 s");
}

TEST(FetchLatestRelease, SendsTheChecksHeaders) {
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(fetch(*service));
  const auto record = service->record();
  ASSERT_TRUE(record) << record.error();
  const auto& request = (*record)["requests"].back();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["path"], FEED_PATH);
  EXPECT_EQ(request["userAgent"], "Corvantis/0.1.10");
  EXPECT_EQ(request["accept"], "application/vnd.github+json");
  EXPECT_EQ(request["acceptEncoding"], test_support::offered_encoding());
}

TEST(FetchLatestRelease, Failures) {
  const FailureCase cases[] = {
      {{"--release-status", "404"}, "{feed}: status code 404"},
      {{"--release-status", "403", "--release-redirect", "2"},
       "{origin}/releases-hop/0: status code 403 (redirected from {feed})"},
      {{"--release-redirect", "6"},
       "{origin}/releases-hop/1: Too Many Redirects: more than 5 redirects from {feed}"},
      {{"--release-body", "{"}, "EOF while parsing an object at line 1 column 1"},
      {{"--release-body", "<!doctype html>"}, "expected value at line 1 column 1"},
      {{"--release-body", R"({"assets":[]})"}, std::string(NO_TAG_TEXT)},
      {{"--release-assets", "no-exe"}, std::string(NO_INSTALLER_TEXT)},
      {{"--release-assets", "missing-digest-first"}, std::string(NO_DIGEST_TEXT)},
      {{"--release-assets", "sha512"}, std::string(NO_DIGEST_TEXT)},
      {{"--release-huge"},
       "{feed}: Network Error: transfer stopped by the receiver: body larger than 10485760 bytes"},
  };
  for (const auto& c : cases) expect_failure(c);
}

// The signature is fetched and checked with this build's keys (a development build's are the two
// the service signs with); anything but the publisher's statement of this very release fails.
TEST(VerifyRelease, OnlyWhatThePublisherSignedPasses) {
  struct Case {
    std::string mode;
    std::optional<std::string_view> failure;
  };
  const Case cases[] = {
      {"good", std::nullopt},
      {"second-key", std::nullopt},  // a rotated key, carried beside the first
      {"missing", NO_SIGNATURE_TEXT},
      {"unknown-key", BAD_SIGNATURE_TEXT},
      {"bad", BAD_SIGNATURE_TEXT},
      {"not-der", BAD_SIGNATURE_TEXT},
      {"other-tag", BAD_SIGNATURE_TEXT},  // an older signed release served as a newer one
      {"other-name", BAD_SIGNATURE_TEXT},
      {"other-size", BAD_SIGNATURE_TEXT},
      {"other-digest", BAD_SIGNATURE_TEXT},  // the Setup and its digest replaced
  };
  ASSERT_FALSE(publisher_keys().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto service = DevService::start({"--release-signature", c.mode});
    ASSERT_TRUE(service) << service.error();
    const auto published = fetch(*service);
    ASSERT_TRUE(published) << published.error();
    const auto keys = publisher_keys();
    auto verified = test_support::with_deadline(
        [&published, keys] { return verify_release(*published, keys); }, 30s);
    ASSERT_TRUE(verified);
    const auto record = test_support::release_record(*service);
    if (c.failure) {
      ASSERT_FALSE(*verified);
      EXPECT_EQ(verified->error(), *c.failure);
    } else {
      ASSERT_TRUE(*verified) << verified->error();
      EXPECT_EQ((*verified)->size, record.value("installerSize", std::uint64_t{0}));
      EXPECT_EQ((*verified)->sha256, record.value("installerSha256", ""));
    }
    EXPECT_EQ(record.value("signatureRequests", 0), c.mode == "missing" ? 0 : 1);
    EXPECT_EQ(record.value("downloadRequests", 0), 0);
  }
}

TEST(VerifyRelease, ABuildWithoutKeysAcceptsNothing) {
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();
  const auto published = fetch(*service);
  ASSERT_TRUE(published) << published.error();
  const auto verified = verify_release(*published, {});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), NO_PUBLISHER_KEY_TEXT);
  EXPECT_EQ(test_support::release_record(*service).value("signatureRequests", -1), 0);
}

TEST(FetchLatestRelease, AHugeFeedIsCutShortNotReadToItsEnd) {
  auto service = DevService::start({"--release-huge"});
  ASSERT_TRUE(service) << service.error();
  ASSERT_FALSE(fetch(*service));
  // 64 MiB are on offer; what got out is the 10 MiB the client took plus what the sockets and the
  // TLS layers held when it hung up (the service counts a block once written, so the one in
  // flight at the hang-up may not be counted yet).
  const auto sent = test_support::release_record(*service).value("hugeBytesSent", std::size_t{0});
  RecordProperty("hugeBytesSent", std::to_string(sent));
  EXPECT_GE(sent, RELEASE_BODY_LIMIT);
  EXPECT_LT(sent, std::size_t{40} << 20);
}

// The cap is on the feed's size itself: a feed of exactly 10 MiB is read, one byte more is not.
TEST(FetchLatestRelease, TheCapLetsExactlyTenMebibytesThrough) {
  for (const std::size_t size : {RELEASE_BODY_LIMIT, RELEASE_BODY_LIMIT + 1}) {
    SCOPED_TRACE(size);
    auto service = DevService::start({"--release-size", std::to_string(size)});
    ASSERT_TRUE(service) << service.error();
    const auto release = fetch(*service);
    if (size == RELEASE_BODY_LIMIT) {
      ASSERT_TRUE(release) << release.error();
      EXPECT_EQ(release->release.version, "9.9.9");
    } else {
      ASSERT_FALSE(release);
      EXPECT_TRUE(release.error().ends_with("body larger than 10485760 bytes")) << release.error();
    }
  }
}

TEST(FetchLatestRelease, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string body =
      "{\"tag_name\":\"v0.3\xFF\",\"assets\":[{\"name\":\"\xC3(.exe\","
      "\"browser_download_url\":\"https://x/\xE2\x82\",\"digest\":\"sha256:" +
      std::string(64, 'A') + "\"}]}";
  auto service = DevService::start({"--release-body", body});
  ASSERT_TRUE(service) << service.error();
  const auto release = fetch(*service);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->release.version, "0.3\xEF\xBF\xBD");
  EXPECT_EQ(release->release.installer_url, "https://x/\xEF\xBF\xBD");
  EXPECT_EQ(release->release.sha256, std::string(64, 'a'));
}

std::vector<AppEvent> check(const std::vector<std::string>& flags) {
  auto service = DevService::start(flags);
  if (!service) {
    ADD_FAILURE() << service.error();
    return {};
  }
  EventLoop loop;
  const std::string url = service->url(FEED_PATH);
  const bool ended = test_support::with_deadline(
                         [proxy = loop.proxy(), url] {
                           run_release_check(proxy, url);
                           return true;
                         },
                         30s)
                         .has_value();
  EXPECT_TRUE(ended) << "run_release_check did not end within 30 s";
  std::vector<AppEvent> events;
  loop.drain([&](AppEvent&& event) {
    events.push_back(std::move(event));
    return true;
  });
  return events;
}

TEST(RunReleaseCheck, PostsOnlyANewerRelease) {
  if (is_development_build()) GTEST_SKIP() << "these tests run from a folder named target";
  const auto newer = check({"--release-tag", "v0.1.11"});
  ASSERT_EQ(newer.size(), 1u);
  const auto* available = std::get_if<UpdateAvailable>(&newer[0]);
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available->release.version, "0.1.11");
  EXPECT_EQ(available->release.sha256.size(), 64u);

  for (const auto* tag : {"v0.1.10", "0.1.9", "0.1.10.0", "V1.0.0"}) {
    EXPECT_TRUE(check({"--release-tag", tag}).empty()) << tag;
  }
  // Failures are silent, a release its publisher did not sign among them.
  EXPECT_TRUE(check({"--release-status", "500"}).empty());
  EXPECT_TRUE(check({"--release-signature", "other-digest"}).empty());
  EXPECT_TRUE(check({"--release-signature", "missing"}).empty());
  EXPECT_TRUE(check({"--release-assets", "sha512"}).empty());
}

#ifdef _WIN32
// An administrator's policy, machine-wide or the user's, stops the check before any request.
TEST(RunReleaseCheck, APolicyTurnsItOff) {
  if (is_development_build()) GTEST_SKIP() << "these tests run from a folder named target";
  const wchar_t* key = L"Software\\Policies\\Corvantis";
  // The forms administrators write: a DWORD, a QWORD, or text ("reg add … /d 1" without /t).
  const auto set = [key](HKEY root, DWORD value, DWORD type) {
    const std::uint64_t wide = value;
    const std::wstring text = std::to_wstring(value);
    const void* data = type == REG_SZ      ? static_cast<const void*>(text.c_str())
                       : type == REG_QWORD ? static_cast<const void*>(&wide)
                                           : static_cast<const void*>(&value);
    const DWORD size = type == REG_SZ      ? static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))
                       : type == REG_QWORD ? sizeof wide
                                           : sizeof value;
    return RegSetKeyValueW(root, key, L"DisableSelfUpdate", type, data, size) == ERROR_SUCCESS;
  };
  const auto clear = [key] {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) RegDeleteKeyW(root, key);
  };
  // The prefix is shared with the programs tested after this one: a policy left behind by a
  // failed case would turn their updates off too.
  struct Cleared {
    decltype(clear)& clear;
    ~Cleared() { clear(); }
  } cleared{clear};
  clear();
  EXPECT_FALSE(self_update_disabled_by_policy());
  struct Case {
    const char* name;
    HKEY root;
    DWORD value;
    bool disabled;
    DWORD type = REG_DWORD;
  };
  const Case cases[] = {
      {"the machine's", HKEY_LOCAL_MACHINE, 1, true},
      {"the user's", HKEY_CURRENT_USER, 1, true},
      {"a value of 0", HKEY_CURRENT_USER, 0, false},
      {"text 1", HKEY_CURRENT_USER, 1, true, REG_SZ},
      {"text 0", HKEY_CURRENT_USER, 0, false, REG_SZ},
      {"a QWORD 1", HKEY_CURRENT_USER, 1, true, REG_QWORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set(c.root, c.value, c.type));
    EXPECT_EQ(self_update_disabled_by_policy(), c.disabled);
    auto service = DevService::start({"--release-tag", "v0.1.11"});
    ASSERT_TRUE(service) << service.error();
    EventLoop loop;
    const std::string url = service->url(FEED_PATH);
    ASSERT_TRUE(test_support::with_deadline(
        [proxy = loop.proxy(), url] {
          run_release_check(proxy, url);
          return true;
        },
        30s));
    std::size_t posted = 0;
    loop.drain([&](AppEvent&&) { return ++posted, true; });
    EXPECT_EQ(posted, c.disabled ? 0u : 1u);
    EXPECT_EQ(test_support::release_record(*service).value("feedRequests", -1), c.disabled ? 0 : 1);
    clear();
  }
}
#endif

TEST(StartReleaseCheck, RunsOnItsOwnThreadAgainstThisBuildsFeed) {
  if (RELEASE_API_ORIGIN != "service") GTEST_SKIP() << "this build's feed is not the service's";
  if (is_development_build()) GTEST_SKIP() << "these tests run from a folder named target";
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();
  EventLoop loop;
  start_release_check(loop.proxy(), *parse_url(service->url("/some/base/")));
  const auto events = test_support::drain_until(
      loop, [](const AppEvent& event) { return std::holds_alternative<UpdateAvailable>(event); },
      30s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<UpdateAvailable>(events[0]).release.version, "0.2.0");
}

}  // namespace
}  // namespace corvantis
