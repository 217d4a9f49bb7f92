// Full access runs against the local service versus the same two POSTs made with plain libcurl
// (no key, no JSON work), in alternating rounds; prints the time ratio ours / plain. Then the same
// pair through a local CONNECT proxy: ours asks the system for it (GIO's resolver, here reading
// https_proxy), plain libcurl is handed it.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_identity/access.h"
#include "devservice_paths.h"
#include "support/connect_proxy.h"
#include "support/devservice_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One POST on a fresh handle, as the client does (same headers, no reuse), trusting only the
// local service's CA file: the cheapest way plain libcurl verifies that server.
std::string plain_post(const std::string& url, const std::string& body, const std::string& proxy) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const char* header : {"User-Agent: Corvantis/0.1.10", "Accept: application/json",
                             "Content-Type: application/json"}) {
    headers.reset(curl_slist_append(headers.release(), header));
  }
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, corvantis::devservice_paths::CA_CERTIFICATE);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
  curl_easy_perform(curl.get());
  return answer;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  char data_home[] = "/tmp/corvantis-bench-XXXXXX";
  if (mkdtemp(data_home) == nullptr) return 1;
  setenv("XDG_DATA_HOME", data_home, 1);
  auto service = corvantis::test_support::DevService::start();
  if (!service) {
    std::fprintf(stderr, "cannot start the local service: %s\n", service.error().c_str());
    return 1;
  }
  const auto base = *corvantis::parse_url(service->base_url());
  auto& storage = corvantis::platform_key_storage();

  // The first run creates the key; later runs open it, as later starts of the client do.
  unsetenv("https_proxy");
  if (auto first = corvantis::perform_app_access(base, storage); !first) {
    std::fprintf(stderr, "handshake failed: %s\n", first.error().c_str());
    return 1;
  }
  const std::string challenge_body = (*service->record())["lastChallengeBody"];
  const std::string challenge_url = service->url("/api/client/app/challenge");
  const std::string prove_url = service->url("/api/client/app/prove");
  const std::string signature(86, 'A');

  constexpr int ROUNDS = 9, RUNS_PER_ROUND = 10;
  // Medians of alternating rounds, ours then plain, over `proxy` ("" for none).
  const auto measure = [&](const std::string& proxy) -> std::pair<double, double> {
    std::vector<double> ours, plain;
    for (int round = 0; round < ROUNDS; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < RUNS_PER_ROUND; ++i) {
        if (!corvantis::perform_app_access(base, storage)) std::exit(1);
      }
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                     RUNS_PER_ROUND);
      start = Clock::now();
      for (int i = 0; i < RUNS_PER_ROUND; ++i) {
        const std::string answer = plain_post(challenge_url, challenge_body, proxy);
        const auto at = answer.find("\"challengeId\":\"");
        const std::string id = at == std::string::npos ? "" : answer.substr(at + 15, 32);
        plain_post(prove_url, R"({"challengeId":")" + id + R"(","signature":")" + signature + "\"}",
                   proxy);
      }
      plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                      RUNS_PER_ROUND);
    }
    return {median(ours), median(plain)};
  };
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  const auto [ours_ms, plain_ms] = measure("");
  std::printf("full access run (key open, export, sign, JSON, two TLS POSTs): %.2f ms\n", ours_ms);
  std::printf("the same two POSTs with plain libcurl:                         %.2f ms\n", plain_ms);
  std::printf("ratio ours/plain: %.2f (goal <= 1.3; median of %d rounds of %d runs)\n",
              ours_ms / plain_ms, ROUNDS, RUNS_PER_ROUND);

  auto proxy = corvantis::test_support::ConnectProxy::start();
  if (!proxy) {
    std::fprintf(stderr, "cannot start the proxy: %s\n", proxy.error().c_str());
    return 1;
  }
  setenv("https_proxy", proxy->url().c_str(), 1);
  const auto [ours_proxied, plain_proxied] = measure(proxy->url());
  unsetenv("https_proxy");
  std::printf(
      "through a local CONNECT proxy: ours %.2f ms (the system asked for it each request), "
      "plain libcurl %.2f ms\n",
      ours_proxied, plain_proxied);
  std::printf("ratio ours/plain through the proxy: %.2f (goal <= 1.10)\n",
              ours_proxied / plain_proxied);
  service->stop();
  std::filesystem::remove_all(data_home);
  return 0;
}
