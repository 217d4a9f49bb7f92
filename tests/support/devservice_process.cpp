// What DevService does the same way on every platform: its URLs and its record, read through the
// client under test. Starting and stopping are devservice_process_posix.cpp's and
// devservice_process_win.cpp's.
#include "support/devservice_process.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "net/https_client.h"

namespace corvantis::test_support {
namespace {

constexpr auto RECORD_DEADLINE = std::chrono::seconds(10);

}  // namespace

std::string DevService::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string DevService::url(std::string_view path) const { return base_url() + std::string(path); }

std::expected<nlohmann::json, std::string> DevService::record() const {
  HttpRequest request;
  request.url = url("/__record");
  request.headers = {{"User-Agent", "Corvantis/0.1.10"}};
  // On a thread of its own that owns its request, so a stuck service costs a deadline, not a hang.
  auto task = std::make_shared<std::packaged_task<std::expected<HttpResponse, HttpError>()>>(
      [request] { return https_fetch(request); });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(RECORD_DEADLINE) != std::future_status::ready) {
    return std::unexpected(request.url + " did not answer within 10 s");
  }
  auto response = answer.get();
  if (!response) return std::unexpected(response.error().description);
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("/__record is not JSON: " + response->body);
  return parsed;
}

}  // namespace corvantis::test_support
