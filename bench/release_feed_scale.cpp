// An office behind one address, by simulation: many release checks in a row (many a second, one
// address) against the local service, whose API allows 60 feed requests an hour per address as
// GitHub's does. Prints, per scenario, the offers received per 1,000 starts and the requests the
// API and the copy saw: the API alone (the check before copies), with the copy, with the copy
// down and one installation started again and again, and with the copy down for a whole office.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/https_client.h"
#include "support/devservice_process.h"
#include "updater/release_check.h"

namespace {

using corvantis::test_support::DevService;

constexpr int STARTS = 1000;
constexpr const char* API_PATH = "/repos/tesvoka/corvantis/releases/latest";

struct Figures {
  int offers = 0;
  int api = 0;
  int copy = 0;
  int refused = 0;
};

// `installations` distinct installations (each its own wait file) share the STARTS starts.
Figures simulate(const std::vector<std::string>& flags, bool with_copy, int installations) {
  auto service = DevService::start(flags);
  if (!service) {
    std::fprintf(stderr, "cannot start the local service: %s\n", service.error().c_str());
    std::exit(1);
  }
  const auto folder = std::filesystem::temp_directory_path() / "corvantis-bench-feed";
  std::filesystem::remove_all(folder);
  corvantis::ReleaseSources sources{{}, service->url(API_PATH)};
  if (with_copy) sources.copies.push_back(service->url(corvantis::FEED_COPY_PATH));
  Figures figures;
  for (int start = 0; start < STARTS; ++start) {
    const corvantis::ReleaseCheckContext context{
        folder / ("installation-" + std::to_string(start % installations))};
    corvantis::EventLoop loop;
    (void)corvantis::run_release_check(loop.proxy(), sources, context);
    loop.drain([&figures](corvantis::AppEvent&& event) {
      figures.offers += std::holds_alternative<corvantis::UpdateAvailable>(event) ? 1 : 0;
      return true;
    });
  }
  corvantis::HttpRequest request;
  request.url = service->url("/__release-record");
  request.headers = {{"User-Agent", "Corvantis/0.1.10"}};
  const auto answer = corvantis::https_fetch(request);
  const auto record = nlohmann::json::parse(answer ? answer->body : "{}");
  figures.api = record.value("apiRequests", -1);
  figures.copy = record.value("copyRequests", -1);
  figures.refused = record.value("limitedRequests", -1);
  std::filesystem::remove_all(folder);
  return figures;
}

void print(const char* scenario, const Figures& f) {
  std::printf(
      "%-58s offers %4d per %d starts; API %4d requests (%4d refused past its limit), "
      "copy %4d\n",
      scenario, f.offers, STARTS, f.api, f.refused, f.copy);
}

}  // namespace

int main() {
  char data_home[] = "/tmp/corvantis-bench-XXXXXX";
  if (mkdtemp(data_home) == nullptr) return 1;
  setenv("XDG_DATA_HOME", data_home, 1);
  const std::vector<std::string> limited = {"--release-feed-limit", "60"};
  std::vector<std::string> copy_down = limited;
  copy_down.insert(copy_down.end(), {"--release-copy", "none"});
  print("the API alone, 1,000 installations (the check before)", simulate(limited, false, STARTS));
  print("the copy first, 1,000 installations", simulate(limited, true, STARTS));
  print("the copy down, one installation started 1,000 times", simulate(copy_down, true, 1));
  print("the copy down, 1,000 installations", simulate(copy_down, true, STARTS));
  std::filesystem::remove_all(data_home);
  return 0;
}
