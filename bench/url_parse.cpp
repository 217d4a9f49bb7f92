// Parses every WPT URL input (against its base) with our parser and with libcurl's URL API, in
// alternating rounds, and prints both throughputs and the ratio ours / curl (higher is better).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/url.h"

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct Entry {
  std::string input;
  std::optional<corvantis::Url> base;  // ours
  CurlUrl curl_base;                   // the peer's
};

constexpr unsigned CURL_FLAGS = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

std::vector<Entry> load_entries() {
  std::ifstream file(std::string(CORVANTIS_TEST_DATA) + "/wpt-url/urltestdata.json");
  const auto data = nlohmann::json::parse(file);
  std::vector<Entry> entries;
  for (const auto& item : data) {
    if (!item.is_object()) continue;
    Entry entry{item["input"], std::nullopt, nullptr};
    if (item["base"].is_string()) {
      const std::string base = item["base"];
      auto ours = corvantis::parse_url(base);
      CurlUrl theirs(curl_url());
      // Both sides only see entries whose base both of them accept.
      if (!ours ||
          curl_url_set(theirs.get(), CURLUPART_URL, base.c_str(), CURL_FLAGS) != CURLUE_OK) {
        continue;
      }
      entry.base = std::move(*ours);
      entry.curl_base = std::move(theirs);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Returns parsed URLs per second over `rounds` passes of all entries.
template <typename Parse>
double throughput(const std::vector<Entry>& entries, int rounds, Parse parse, std::size_t& sink) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const Entry& entry : entries) sink += parse(entry);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(entries.size()) * rounds / elapsed.count();
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto entries = load_entries();
  std::size_t sink = 0;

  auto ours = [](const Entry& entry) -> std::size_t {
    auto url = corvantis::parse_url(entry.input, entry.base ? &*entry.base : nullptr);
    return url ? url->pathname().size() + 1 : 0;
  };
  auto curl = [](const Entry& entry) -> std::size_t {
    CurlUrl handle(entry.curl_base ? curl_url_dup(entry.curl_base.get()) : curl_url());
    return curl_url_set(handle.get(), CURLUPART_URL, entry.input.c_str(), CURL_FLAGS) == CURLUE_OK
               ? 1
               : 0;
  };

  constexpr int ROUNDS_PER_SAMPLE = 200;
  constexpr int SAMPLES = 7;
  throughput(entries, 20, ours, sink);  // warm-up (ICU data, caches)
  throughput(entries, 20, curl, sink);
  std::vector<double> ours_rates, curl_rates;
  for (int s = 0; s < SAMPLES; ++s) {
    ours_rates.push_back(throughput(entries, ROUNDS_PER_SAMPLE, ours, sink));
    curl_rates.push_back(throughput(entries, ROUNDS_PER_SAMPLE, curl, sink));
  }
  std::sort(ours_rates.begin(), ours_rates.end());
  std::sort(curl_rates.begin(), curl_rates.end());
  const double ours_median = ours_rates[SAMPLES / 2];
  const double curl_median = curl_rates[SAMPLES / 2];

  std::printf("inputs per pass: %zu (WPT urltestdata, each with its base)\n", entries.size());
  std::printf("ours:        %.3f M URLs/s (median of %d samples)\n", ours_median / 1e6, SAMPLES);
  std::printf("libcurl URL: %.3f M URLs/s (curl_url_set, %s)\n", curl_median / 1e6, curl_version());
  std::printf("ratio ours/curl: %.2f (goal >= 1.0)\n", ours_median / curl_median);
  std::printf("(checksum %zu)\n", sink);
  curl_global_cleanup();
  return 0;
}
