// The access handshake end to end: the real key store (in a temporary data folder), our HTTPS
// client and the local service over TLS, which really verifies each signature.
#include "app_identity/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_identity/installation_key.h"
#include "fakes/fake_key_storage.h"
#include "support/devservice_process.h"
#include "support/fresh_key_store.h"
#include "support/full_match.h"
#include "support/system_http.h"

namespace corvantis {
namespace {

using test_support::DevService;
using test_support::FullyMatches;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct SuccessCase {
  std::vector<std::string> flags;
  std::string base_path;  // appended to the service's origin
  std::string expected;   // {origin} stands for the service's origin; '*' for any text
};

// Whole-text match where '*' stands for any run of characters.
bool matches_pattern(std::string_view text, std::string_view pattern) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (matches_pattern(text.substr(i), pattern)) return true;
  }
  return false;
}

// Each test gets an empty key store, so keys are created as on a first start.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key_store_.open("access"), ""); }

  static DevService start(const std::vector<std::string>& flags = {}) {
    auto service = DevService::start(flags);
    if (!service) {
      ADD_FAILURE() << service.error();
      std::abort();
    }
    return std::move(*service);
  }

  static std::expected<std::string, std::string> run(const std::string& base) {
    auto url = parse_url(base);
    if (!url) return std::unexpected("bad base " + base);
    return perform_app_access(*url, platform_key_storage());
  }
  // A whole run on this thread: the one AccessResult it posts.
  static AccessResult run_posted(const std::string& base) {
    EventLoop loop;
    run_app_access(loop.proxy(), *parse_url(base));
    std::optional<AccessResult> posted;
    loop.drain([&posted](AppEvent&& event) {
      if (auto* result = std::get_if<AccessResult>(&event)) posted = std::move(*result);
      return true;
    });
    return posted.value_or(AccessResult{std::unexpected(std::string("nothing posted"))});
  }

  static void expect_success(const SuccessCase& c) {
    auto service = start(c.flags);
    auto outcome = run(service.base_url() + c.base_path);
    ASSERT_TRUE(outcome.has_value()) << c.flags[0] << ": " << outcome.error();
    std::string expected = c.expected;
    if (expected.starts_with("{origin}")) expected.replace(0, 8, service.base_url());
    EXPECT_TRUE(matches_pattern(*outcome, expected)) << *outcome << " vs " << expected;
    // Whatever the base path, the endpoints sit at the root of the service.
    auto record = service.record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["requests"][0]["path"], "/api/client/app/challenge") << c.flags[0];
  }

  test_support::FreshKeyStore key_store_;
};

TEST_F(AccessTest, ProvesTheKeyAndResolvesTheExchangeUrl) {
  auto service = start();
  auto outcome = run(service.base_url());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_THAT(*outcome, StartsWith(service.url("/app/exchange?code=")));

  auto record = service.record();
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ((*record)["verifiedProofs"], 1);
  EXPECT_EQ((*record)["rejectedProofs"], 0);
  EXPECT_EQ((*record)["lastProvider"], "software");
  EXPECT_EQ((*record)["lastUserAgent"], "Corvantis/0.1.10");
  // The body byte for byte: members in order, compact, 43-character coordinates.
  EXPECT_THAT(
      (*record)["lastChallengeBody"].get<std::string>(),
      FullyMatches(R"(\{"appVersion":"0\.1\.10","provider":"software",)"
                   R"("publicKeyX":"[A-Za-z0-9_-]{43}","publicKeyY":"[A-Za-z0-9_-]{43}"\})"));
  ASSERT_EQ((*record)["requests"].size(), 2u);
  for (const auto& request : (*record)["requests"]) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["accept"], "application/json");
    EXPECT_EQ(request["contentType"], "application/json");
    // The headers this system sets go out in its own order, whatever the client adds around them.
    std::vector<std::string> own;
    for (const auto& name : request["headerNames"]) {
      auto lower = name.get<std::string>();
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "user-agent" || lower == "accept" || lower == "content-type")
        own.push_back(lower);
    }
    EXPECT_THAT(own, ElementsAre("user-agent", "accept", "content-type")) << request;
  }
}

// The platform's key storage, noting the handles it hands out and takes back.
class CountingKeyStorage final : public KeyStorage {
 public:
  explicit CountingKeyStorage(KeyStorage& real) : real_(real) {}
  KeyStatus open_storage_provider(ProviderHandle* provider, std::string_view name) override {
    const KeyStatus status = real_.open_storage_provider(provider, name);
    return note(status, *provider);
  }
  KeyStatus open_key(ProviderHandle provider, KeyHandle* key, std::string_view name) override {
    const KeyStatus status = real_.open_key(provider, key, name);
    return note(status, *key);
  }
  KeyStatus create_persisted_key(ProviderHandle provider, KeyHandle* key,
                                 std::string_view algorithm, std::string_view name) override {
    const KeyStatus status = real_.create_persisted_key(provider, key, algorithm, name);
    return note(status, *key);
  }
  KeyStatus finalize_key(KeyHandle key) override { return real_.finalize_key(key); }
  KeyStatus export_key(KeyHandle key, std::string_view type, std::span<unsigned char> output,
                       std::uint32_t* written) override {
    return real_.export_key(key, type, output, written);
  }
  KeyStatus sign_hash(KeyHandle key, std::span<const unsigned char> digest,
                      std::span<unsigned char> output, std::uint32_t* written) override {
    return real_.sign_hash(key, digest, output, written);
  }
  KeyStatus free_object(std::uintptr_t handle) override {
    // A storage may hand out the same value twice (a provider handle of its own); each is freed.
    if (const auto found = live_.find(handle); found != live_.end()) {
      live_.erase(found);
    } else {
      ++unknown_frees_;
    }
    return real_.free_object(handle);
  }
  std::size_t live() const { return live_.size(); }
  int unknown_frees() const { return unknown_frees_; }

 private:
  // Whatever handle comes back is the caller's to free, whatever the status says.
  KeyStatus note(KeyStatus status, std::uintptr_t handle) {
    if (handle != 0) live_.insert(handle);
    return status;
  }
  KeyStorage& real_;
  std::multiset<std::uintptr_t> live_;
  int unknown_frees_ = 0;
};

// The run lets go of the key before it reports, on the way that succeeds as on the others.
TEST_F(AccessTest, ASuccessfulRunReleasesTheKey) {
  auto service = start();
  CountingKeyStorage storage(platform_key_storage());
  auto outcome = perform_app_access(*parse_url(service.base_url()), storage);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(storage.live(), 0u) << "handles left open after a successful run";
  EXPECT_EQ(storage.unknown_frees(), 0);
}

TEST_F(AccessTest, LaterRunsReuseTheStoredKey) {
  auto service = start();
  ASSERT_TRUE(run(service.base_url()).has_value());
  const auto first = (*service.record())["lastPublicKeyX"];
  ASSERT_TRUE(run(service.base_url()).has_value());
  const auto second = *service.record();
  EXPECT_EQ(second["lastPublicKeyX"], first);
  EXPECT_EQ(second["lastProvider"], "software");
  EXPECT_EQ(second["verifiedProofs"], 2);
}

TEST_F(AccessTest, AnswerFormsThatSucceed) {
  const SuccessCase cases[] = {
      {{"--exchange-url", "next?x=1"}, "/some/path/", "{origin}/some/path/next?x=1"},
      {{"--exchange-url", "/app/x?y=1"}, "/some/path/", "{origin}/app/x?y=1"},
      {{"--exchange-url", "https://other.example/z"}, "", "https://other.example/z"},
      {{"--prove-body", R"(["/from-array"])"}, "", "{origin}/from-array"},
      {{"--redirect-challenge", "2", "--redirect-code", "303"}, "", "{origin}/app/exchange?code=*"},
      {{"--redirect-challenge", "5", "--redirect-code", "301"}, "", "{origin}/app/exchange?code=*"},
      {{"--redirect-prove", "3", "--redirect-code", "302"}, "", "{origin}/app/exchange?code=*"},
  };
  for (const auto& c : cases) {
    expect_success(c);
    if (HasFatalFailure()) return;
  }
}

// The base URL's own path, query and fragment play no part in where the two requests go.
TEST_F(AccessTest, ABaseUrlWithAPathStillPostsAtTheRoot) {
  auto service = start();
  ASSERT_TRUE(run(service.base_url() + "/some/path/?q=1#part").has_value());
  auto record = service.record();
  ASSERT_TRUE(record.has_value()) << record.error();
  std::vector<std::string> posted;
  for (const auto& request : (*record)["requests"]) {
    if (request["method"] == "POST") posted.push_back(request["path"].get<std::string>());
  }
  EXPECT_EQ(posted,
            (std::vector<std::string>{"/api/client/app/challenge", "/api/client/app/prove"}));
}

TEST_F(AccessTest, GzipEncodedAnswersSucceed) {
  if (!test_support::system_decodes_gzip()) GTEST_SKIP() << test_support::NO_GZIP_DECODER;
  expect_success({{"--gzip"}, "", "{origin}/app/exchange?code=*"});
}

struct FailureCase {
  std::vector<std::string> flags;
  std::string path;      // endpoint named in the message
  std::string expected;  // message after "<prefix>", with {url} standing for the endpoint URL
  AccessTrouble trouble = AccessTrouble::none;  // what the user can do about it
};

TEST_F(AccessTest, FailuresBecomeTheirMessages) {
  const std::string refused = "accès Corvantis refusé : ";
  const std::string invalid = "réponse Corvantis invalide : Failed to read JSON: ";
  const std::string challenge = "/api/client/app/challenge";
  const std::string prove = "/api/client/app/prove";
  const FailureCase cases[] = {
      {{"--challenge-status", "401"},
       challenge,
       refused + "{url}: status code 401",
       AccessTrouble::refused},
      {{"--challenge-status", "403"},
       challenge,
       refused + "{url}: status code 403",
       AccessTrouble::refused},
      {{"--challenge-status", "500"},
       challenge,
       refused + "{url}: status code 500",
       AccessTrouble::unanswered},
      {{"--challenge-status", "503"},
       challenge,
       refused + "{url}: status code 503",
       AccessTrouble::unanswered},
      {{"--prove-status", "403"},
       prove,
       refused + "{url}: status code 403",
       AccessTrouble::refused},
      {{"--challenge-body", R"({"challengeId":"c1","extra":[1,{"a":null}]})"},
       challenge,
       invalid + "missing field `payload` at line 1 column 43"},
      {{"--empty-status", "200"},
       challenge,
       invalid + "EOF while parsing a value at line 1 column 0"},
      {{"--empty-status", "204"},
       challenge,
       invalid + "EOF while parsing a value at line 1 column 0"},
      {{"--prove-body", R"(["a","b"])"}, prove, invalid + "*"},
      {{"--prove-body", "{}"}, prove, invalid + "missing field `exchangeUrl` at line 1 column 2"},
      // An array of two strings is a challenge; this one is unknown to the service.
      {{"--challenge-body", R"(["unknown-id","payload"])"},
       prove,
       refused + "{url}: status code 403",
       AccessTrouble::refused},
      {{"--code-307"}, challenge, invalid + "*"},
      {{"--code-308"}, challenge, invalid + "*"},
      {{"--redirect-challenge", "6"},
       challenge,
       refused + "*Too Many Redirects*",
       AccessTrouble::unanswered},
      {{"--exchange-url", "https://bad host/"}, prove, "invalid domain character"},
      // A certificate no trusted root accepts: a network that intercepts TLS, most likely.
      {{"--rogue-cert"},
       challenge,
       refused + "{url}: Connection Failed*",
       AccessTrouble::certificate},
  };
  for (const auto& c : cases) {
    auto service = start(c.flags);
    const AccessResult posted = run_posted(service.base_url());
    EXPECT_EQ(posted.trouble, c.trouble) << c.flags[0];
    const auto& outcome = posted.result;
    std::string expected = c.expected;
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, service.url(c.path));
    }
    ASSERT_FALSE(outcome.has_value()) << c.flags[0] << " gave " << *outcome;
    EXPECT_TRUE(matches_pattern(outcome.error(), expected))
        << c.flags[0] << "\n  got      " << outcome.error() << "\n  expected " << expected;
  }
  // Nobody listening: the network's failure, tried again without the user.
  const AccessResult closed = run_posted("https://127.0.0.1:1/");
  ASSERT_FALSE(closed.result.has_value());
  EXPECT_EQ(closed.trouble, AccessTrouble::unreachable) << closed.result.error();
}

// A real point for the fake to export, so the service accepts the challenge request.
std::vector<unsigned char> real_public_blob() {
  auto key = acquire(platform_key_storage());
  if (!key) return {};
  std::uint32_t size = 0;
  key->storage().export_key(key->key_handle(), PUBLIC_BLOB_TYPE, {}, &size);
  std::vector<unsigned char> blob(size);
  key->storage().export_key(key->key_handle(), PUBLIC_BLOB_TYPE, blob, &size);
  return blob;
}

TEST_F(AccessTest, KeyFailuresEndTheRunWithTheKeyMessage) {
  const std::string platform(KEY_PROVIDERS[0].name), software(KEY_PROVIDERS[1].name);
  const auto valid_blob = real_public_blob();
  ASSERT_EQ(valid_blob.size(), 72u);
  const struct {
    const char* name;
    std::function<void(fakes::FakeKeyStorage&)> setup;
    std::string message;
    int challenges;  // requests the service saw before the run ended
  } cases[] = {
      {"no provider opens",
       [&](fakes::FakeKeyStorage& fake) {
         fake.providers[platform].open_provider = 0x80090035;
         fake.providers[software].open_provider = 0x80090030;
       },
       "CNG a refusé l’opération (0x80090030)", 0},
      {"truncated public blob",
       [&](fakes::FakeKeyStorage& fake) {
         fake.providers[software].has_key = true;
         fake.public_blob.content.assign(valid_blob.begin(), valid_blob.end() - 1);
       },
       "clé publique CNG tronquée", 0},
      {"DER signature",
       [&](fakes::FakeKeyStorage& fake) {
         fake.providers[software].has_key = true;
         fake.public_blob.content = valid_blob;
         fake.signature.content.assign(72, 0x30);
       },
       "signature ECDSA CNG inattendue", 1},
      // A platform key is tried before anything is sent: a locked-out TPM sends no challenge
      // for a key that cannot answer it, and no software key is made in its place.
      {"TPM locked out",
       [&](fakes::FakeKeyStorage& fake) {
         fake.providers[platform].has_key = true;
         fake.providers[platform].key_sign = 0x80280921;
         fake.providers[software] = {};
         fake.public_blob.content = valid_blob;
       },
       "CNG a refusé l’opération (0x80280921)", 0},
  };
  for (const auto& c : cases) {
    auto service = start();
    fakes::FakeKeyStorage fake;
    c.setup(fake);
    auto outcome = perform_app_access(*parse_url(service.base_url()), fake);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.message) << c.name;
    EXPECT_TRUE(fake.live().empty()) << c.name << ": the key outlived the run";
    auto record = service.record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["challenges"], c.challenges) << c.name;
    EXPECT_EQ((*record)["verifiedProofs"].get<int>() + (*record)["rejectedProofs"].get<int>(), 0);
  }
}

// Collects what reaches the loop, waiting up to `deadline` for at least `count` events.
std::vector<AppEvent> collect(EventLoop& loop, std::size_t count, std::chrono::seconds deadline) {
  std::vector<AppEvent> events;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (events.size() < count && std::chrono::steady_clock::now() < end) {
    loop.drain([&](AppEvent&& event) {
      events.push_back(std::move(event));
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return events;
}

TEST_F(AccessTest, AStartedRunPostsOneAccessResult) {
  auto service = start();
  EventLoop loop;
  start_app_access(loop.proxy(), *parse_url(service.base_url()));
  auto events = collect(loop, 1, std::chrono::seconds(30));
  ASSERT_EQ(events.size(), 1u);
  const auto* result = std::get_if<AccessResult>(&events[0]);
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(result->result.has_value()) << result->result.error();
  EXPECT_THAT(*result->result, StartsWith(service.url("/app/exchange?code=")));
  EXPECT_TRUE(collect(loop, 1, std::chrono::seconds(1)).empty());
}

// A service that accepts the connection and never answers: the run ends at the stall limit and
// its message (with the retry button) replaces "Vérification sécurisée…".
TEST_F(AccessTest, AServiceThatStopsAnsweringEndsTheRun) {
  auto service = start({"--never-answer"});
  EventLoop loop;
  const auto started = std::chrono::steady_clock::now();
  start_app_access(loop.proxy(), *parse_url(service.base_url()));
  auto events = collect(loop, 1, std::chrono::seconds(60));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<AccessResult>(events[0]).result;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "accès Corvantis refusé : " + service.url("/api/client/app/challenge") +
                                ": Network Error: no data received for 30 s");
  EXPECT_GE(waited, std::chrono::seconds(29));
}

// The limits at work, with a short stall limit: an answer that stops partway fails, one that
// trickles in slower than the limit overall but never pauses that long succeeds, and one far
// larger than a handshake answer is cut at the body limit without being read whole.
TEST_F(AccessTest, AnswersThatStallOrOverflow) {
  const AccessLimits limits{.body_limit = std::size_t{1} << 20,
                            .stall_timeout = std::chrono::seconds(2)};
  const std::string refused = "accès Corvantis refusé : ";
  {
    auto service = start({"--stall-after", "20"});
    auto outcome =
        perform_app_access(*parse_url(service.base_url()), platform_key_storage(), limits);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), refused + service.url("/api/client/app/challenge") +
                                   ": Network Error: no data received for 2 s");
  }
  {
    // Both answers come in 8 pieces 600 ms apart: over 4 s each, no pause reaching 2 s.
    auto service = start({"--answer-pause", "600"});
    auto outcome =
        perform_app_access(*parse_url(service.base_url()), platform_key_storage(), limits);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_THAT(*outcome, StartsWith(service.url("/app/exchange?code=")));
  }
  {
    // A valid challenge padded to 256 MiB, as a misbehaving service once sent.
    auto service = start({"--challenge-size", "256"});
    auto outcome =
        perform_app_access(*parse_url(service.base_url()), platform_key_storage(), limits);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error(), StartsWith(refused + service.url("/api/client/app/challenge")));
    EXPECT_THAT(outcome.error(), ::testing::EndsWith(": body larger than 1048576 bytes"));
    auto record = service.record();
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ((*record)["verifiedProofs"], 0);
    EXPECT_LT((*record)["answerBytesSent"].get<std::size_t>(), std::size_t{64} << 20);
  }
}

}  // namespace
}  // namespace corvantis
