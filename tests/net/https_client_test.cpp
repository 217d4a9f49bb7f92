// The HTTPS client against the real devservice over real TLS, trusted through the test CA that
// the development build embeds among its roots.
#include "net/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/devservice_process.h"
#include "support/system_http.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test_support::DevService;
using test_support::system_decodes_gzip;

constexpr const char* USER_AGENT = "Corvantis/0.1.10";

HttpRequest request_to(std::string url, std::string method = "GET",
                       std::vector<HttpHeader> extra = {},
                       std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.push_back({"User-Agent", USER_AGENT});
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  return request;
}

// Runs `work` on its own thread; nullopt if it has not finished by `deadline`. The thread owns
// everything it uses, so a request that hangs cannot touch a finished test's state.
template <typename Result>
std::optional<Result> finish_within(std::chrono::seconds deadline, std::function<Result()> work) {
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  auto future = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

constexpr auto REQUEST_DEADLINE = 30s;

HttpError timed_out(const std::string& url) {
  HttpError error;
  error.description = url + ": the test gave up waiting";
  return error;
}

// https_fetch, failing the test if it has not returned within the deadline.
std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request) {
  auto result = finish_within<std::expected<HttpResponse, HttpError>>(
      REQUEST_DEADLINE, [request] { return https_fetch(request); });
  if (!result) {
    ADD_FAILURE() << request.url << " did not return within the deadline";
    return std::unexpected(timed_out(request.url));
  }
  return std::move(*result);
}

// What a sink saw; shared with the request's thread, which may outlive a failed test.
struct SinkLog {
  bool stop_at_start = false;
  bool stop_at_data = false;
  std::vector<std::string> events;  // "start <status> <length or none>", "data" (first block)
  std::string body;
  int blocks = 0;
};

std::expected<int, HttpError> stream(const HttpRequest& request,
                                     const std::shared_ptr<SinkLog>& log,
                                     std::chrono::seconds deadline = REQUEST_DEADLINE) {
  auto result = finish_within<std::expected<int, HttpError>>(deadline, [request, log] {
    BodySink sink{.on_start =
                      [log](int status, std::optional<std::uint64_t> length) {
                        log->events.push_back("start " + std::to_string(status) + " " +
                                              (length ? std::to_string(*length) : "none"));
                        return !log->stop_at_start;
                      },
                  .on_data =
                      [log](std::string_view block) {
                        if (log->blocks++ == 0) log->events.push_back("data");
                        log->body.append(block);
                        return !log->stop_at_data;
                      }};
    return https_stream(request, sink);
  });
  if (!result) {
    ADD_FAILURE() << request.url << " did not return within the deadline";
    return std::unexpected(timed_out(request.url));
  }
  return std::move(*result);
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The echoed header lines as (name, value) pairs in the order the service received them.
std::vector<std::pair<std::string, std::string>> echoed_headers(const nlohmann::json& echo) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : echo.at("headers")) out.emplace_back(line.at(0), line.at(1));
  return out;
}

std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) out.push_back(v);
  }
  return out;
}

std::string gzip_sample() {
  std::string text;
  for (int line = 0; line < 200; ++line) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "gzip line %03d: the same words again and again\n", line);
    text += buffer;
  }
  return text;
}

std::string slow_body() {
  std::string text;
  for (int block = 0; block < 20; ++block) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "slow block %02d of 20\n", block);
    text += buffer;
  }
  return text;
}

class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = DevService::start();
    if (started) {
      service_ = std::make_unique<DevService>(std::move(*started));
    } else {
      start_error_ = started.error();
    }
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override { ASSERT_TRUE(service_) << start_error_; }

  static std::string url(std::string_view path) { return service_->url(path); }

  static inline std::unique_ptr<DevService> service_;
  static inline std::string start_error_;
};

TEST_F(HttpsClient, SendsTheCallersHeadersInOrderAndItsOwnDefaults) {
  struct Case {
    const char* name;
    HttpRequest request;
    std::vector<std::pair<std::string, std::string>>
        expected;  // every header but Host and Accept-Encoding
  };
  const std::string json_body = R"({"a":"d\u00e9fi"})";
  const Case cases[] = {
      {"GET gets Accept */*",
       request_to(url("/echo?q=1"), "GET", {{"X-Order", "b"}, {"X-First", "1"}, {"X-Order", "a"}}),
       {{"User-Agent", USER_AGENT},
        {"X-Order", "b"},
        {"X-First", "1"},
        {"X-Order", "a"},
        {"Accept", "*/*"}}},
      {"POST keeps the caller's Accept and Content-Type",
       request_to(
           url("/echo"), "POST",
           {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=utf-8"}},
           json_body),
       {{"User-Agent", USER_AGENT},
        {"Accept", "application/json"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", std::to_string(json_body.size())}}},
      {"POST without Content-Type gets none invented",
       request_to(url("/echo"), "POST", {}, "raw"),
       {{"User-Agent", USER_AGENT}, {"Accept", "*/*"}, {"Content-Length", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = fetch(c.request);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, c.request.url);
    const auto echo = nlohmann::json::parse(response->body);
    EXPECT_EQ(echo.at("method"), c.request.method);
    EXPECT_EQ(echo.at("body"), c.request.body.value_or(""));
    auto headers = echoed_headers(echo);
    EXPECT_EQ(values_of(headers, "Accept-Encoding"),
              std::vector<std::string>{test_support::offered_encoding()});
    EXPECT_EQ(values_of(headers, "Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(service_->port())});
    std::erase_if(headers, [](const auto& header) {
      return same_name(header.first, "Host") || same_name(header.first, "Accept-Encoding");
    });
    EXPECT_EQ(headers, c.expected);
  }
}

TEST_F(HttpsClient, DecodesGzipAndAnnouncesNoLengthForIt) {
  if (!system_decodes_gzip()) GTEST_SKIP() << test_support::NO_GZIP_DECODER;
  const auto gzip = fetch(request_to(url("/gzip")));
  ASSERT_TRUE(gzip) << gzip.error().description;
  EXPECT_EQ(gzip->body, gzip_sample());
  bool encoded_on_the_wire = false;
  for (const auto& header : gzip->headers) {
    if (same_name(header.name, "Content-Encoding")) encoded_on_the_wire = header.value == "gzip";
  }
  EXPECT_TRUE(encoded_on_the_wire);

  // The length on the wire is the encoded one: not announced as the length of what is delivered.
  const auto gzip_log = std::make_shared<SinkLog>();
  ASSERT_TRUE(stream(request_to(url("/gzip")), gzip_log));
  EXPECT_EQ(gzip_log->events, (std::vector<std::string>{"start 200 none", "data"}));
  EXPECT_EQ(gzip_log->body, gzip_sample());
}

TEST_F(HttpsClient, RefusesBrokenBodies) {
  for (const char* path : {"/corrupt-gzip", "/truncated"}) {
    SCOPED_TRACE(path);
    const auto response = fetch(request_to(url(path)));
    ASSERT_FALSE(response) << response->body;
    EXPECT_TRUE(response.error().description.starts_with(url(path) + ": Network Error: "))
        << response.error().description;
    EXPECT_FALSE(response.error().status);
    EXPECT_FALSE(response.error().stopped_by_sink);
  }
}

TEST_F(HttpsClient, FailureStatusesEndTheTransferWithoutTheBody) {
  // The service trickles these bodies over half a minute: reading them would miss the deadline.
  for (const int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string target = url("/status/" + std::to_string(status));
    const auto log = std::make_shared<SinkLog>();
    const auto result = stream(request_to(target), log, 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, target + ": status code " + std::to_string(status));
    EXPECT_EQ(result.error().status, status);
    EXPECT_TRUE(log->events.empty());
  }
  const auto fetched = fetch(request_to(url("/status/404")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().description, url("/status/404") + ": status code 404");
}

TEST_F(HttpsClient, FollowsSeeOtherRedirectsAsGetWithoutBody) {
  for (const int code : {301, 302, 303}) {
    SCOPED_TRACE(code);
    const auto response = fetch(request_to(
        url("/redirect/" + std::to_string(code) + "/3"), "POST",
        {{"Content-Type", "application/json"}, {"X-Kept", "yes"}}, R"({"dropped":true})"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, url("/echo"));
    const auto echo = nlohmann::json::parse(response->body);
    EXPECT_EQ(echo.at("method"), "GET");
    EXPECT_EQ(echo.at("body"), "");
    const auto headers = echoed_headers(echo);
    EXPECT_TRUE(values_of(headers, "Content-Type").empty());
    EXPECT_TRUE(values_of(headers, "Content-Length").empty());
    EXPECT_EQ(values_of(headers, "X-Kept"), std::vector<std::string>{"yes"});
    EXPECT_EQ(values_of(headers, "User-Agent"), std::vector<std::string>{USER_AGENT});
  }

  const std::string first = url("/redirect-to?url=/status/404");
  const auto failed = fetch(request_to(first));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description,
            url("/status/404") + ": status code 404 (redirected from " + first + ")");
  EXPECT_EQ(failed.error().status, 404);
}

TEST_F(HttpsClient, FollowsFiveRedirectsAndRefusesTheSixth) {
  const auto five = fetch(request_to(url("/redirect/302/5")));
  ASSERT_TRUE(five) << five.error().description;
  EXPECT_EQ(five->url, url("/echo"));

  const auto six = fetch(request_to(url("/redirect/302/6")));
  ASSERT_FALSE(six);
  // The sixth redirect answer comes from the last hop of the chain.
  EXPECT_TRUE(
      six.error().description.starts_with(url("/redirect/302/1") + ": Too Many Redirects: "))
      << six.error().description;
}

TEST_F(HttpsClient, RefusesRedirectsItCannotFollowSafely) {
  struct Case {
    std::string path;
    std::string kind;
  };
  const Case cases[] = {
      {"/redirect-to", "Bad Header"},
      {"/redirect-to?url=https://exa%20mple.com/", "Bad Header"},
      {"/redirect-to?url=http://127.0.0.1:" + std::to_string(service_->port()) + "/echo",
       "Unknown Scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = fetch(request_to(url(c.path)));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().description.starts_with(url(c.path) + ": " + c.kind + ": "))
        << response.error().description;
  }
}

TEST_F(HttpsClient, ReturnsTemporaryAndPermanentRedirectsAsTheAnswer) {
  for (const int code : {307, 308}) {
    SCOPED_TRACE(code);
    const std::string target = url("/" + std::to_string(code));
    const auto response =
        fetch(request_to(target, "POST", {{"Content-Type", "application/json"}}, "{}"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, code);
    EXPECT_EQ(response->url, target);
    EXPECT_EQ(nlohmann::json::parse(response->body).at("status"), code);
  }
}

TEST_F(HttpsClient, StreamsBlocksInOrderAndStopsWhenTheSinkSaysSo) {
  const auto log = std::make_shared<SinkLog>();
  const auto status = stream(request_to(url("/slow")), log);
  ASSERT_TRUE(status) << status.error().description;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(log->events, (std::vector<std::string>{"start 200 400", "data"}));
  EXPECT_EQ(log->body, slow_body());
  EXPECT_GT(log->blocks, 1);

  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "stopped by on_start" : "stopped by on_data");
    const auto stopping = std::make_shared<SinkLog>();
    stopping->stop_at_start = at_start;
    stopping->stop_at_data = true;
    const auto stopped = stream(request_to(url("/slow")), stopping);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().stopped_by_sink);
    EXPECT_TRUE(stopped.error().description.starts_with(url("/slow") + ": "))
        << stopped.error().description;
    EXPECT_EQ(stopping->blocks, at_start ? 0 : 1);
    EXPECT_TRUE(slow_body().starts_with(stopping->body));
  }
}

TEST_F(HttpsClient, RejectsUrlsItMustNotFetch) {
  struct Case {
    std::string url;
    std::string description;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x: Unknown Scheme: only https is allowed"},
      {"ftp://127.0.0.1/", "ftp://127.0.0.1/: Unknown Scheme: only https is allowed"},
      {"https://exa mple/", "https://exa mple/: Bad URL: "},
      {"/relative", "/relative: Bad URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto response = fetch(request_to(c.url));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().description.starts_with(c.description))
        << response.error().description;
  }
}

TEST_F(HttpsClient, RunsRequestsOnSeveralThreadsAtOnce) {
  // Decoding included where the system decodes.
  const bool gzip = system_decodes_gzip();
  const std::string path = gzip ? "/gzip" : "/slow";
  const std::string expected = gzip ? gzip_sample() : slow_body();
  std::vector<std::thread> threads;
  std::atomic<int> answered = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&answered, &path, &expected] {
      for (int i = 0; i < 4; ++i) {
        const auto response = fetch(request_to(url(path)));
        if (response && response->status == 200 && response->body == expected) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, 16);
}

// Each is refused: one outside the roots, and two of the trusted test CA that are not for this
// server (only for client authentication; for another name and address).
TEST(HttpsClientTrust, RefusesCertificatesNotMadeForThisServer) {
  for (const std::string cert : {"rogue", "wrong-usage", "other-name"}) {
    auto service = DevService::start({"--cert", cert});
    ASSERT_TRUE(service) << service.error();
    const auto response = fetch(request_to(service->url("/echo")));
    ASSERT_FALSE(response) << cert << ": " << response->body;
    EXPECT_TRUE(
        response.error().description.starts_with(service->url("/echo") + ": Connection Failed: "))
        << cert << ": " << response.error().description;
  }
}

TEST(HttpsClientTrust, EmbedsThePublicRootsAndTheDevelopmentCa) {
  const std::string_view roots = builtin_root_certificates();
  std::size_t count = 0;
  for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
  std::ifstream file(test_support::devservice_ca_path(), std::ios::binary);
  std::stringstream ca;
  ca << file.rdbuf();
  ASSERT_FALSE(ca.str().empty());
  EXPECT_NE(roots.find(ca.str()), std::string_view::npos);
}

TEST(HttpsClientTransport, ClosedPortIsAConnectionFailure) {
  const auto port = test_support::free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  const std::string target = "https://127.0.0.1:" + std::to_string(*port) + "/";

  const auto response = fetch(request_to(target));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().description.starts_with(target + ": Connection Failed: "))
      << response.error().description;
}

TEST(HttpsClientTransport, WaitsForAServerThatNeverAnswers) {
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();
  const std::string target = service->url("/never");
  auto task = std::make_shared<std::packaged_task<std::expected<HttpResponse, HttpError>()>>(
      [target] { return https_fetch(request_to(target)); });
  auto future = task->get_future();
  std::thread([task] { (*task)(); }).detach();

  EXPECT_EQ(future.wait_for(1s), std::future_status::timeout) << "only connecting has a time limit";
  EXPECT_EQ(service->stop(), 0) << "the service stops even with a request held open";
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the request outlived its server";
  const auto response = future.get();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().description.starts_with(target + ": Network Error: "))
      << response.error().description;
}

}  // namespace
}  // namespace corvantis
