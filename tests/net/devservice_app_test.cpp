// The service's web app as the shell meets it after the handshake: a code from a real proof (the
// platform's key store, empty at first where it can be) traded for a session cookie, the pages
// that depend on that session, the pages' reports, and the frame host that must embed nothing
// foreign.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_identity/access.h"
#include "net/https_client.h"
#include "net/https_transport.h"
#include "net/percent_encoding.h"
#include "support/devservice_process.h"
#include "support/fresh_key_store.h"
#include "support/full_match.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test_support::DevService;
using test_support::FullyMatches;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto REQUEST_DEADLINE = 20s;

// https_fetch on a thread of its own that owns its request, failing the test past the deadline.
std::expected<HttpResponse, HttpError> fetch(HttpRequest request) {
  request.headers.insert(request.headers.begin(), {"User-Agent", "Corvantis/0.1.10"});
  using Result = std::expected<HttpResponse, HttpError>;
  auto task =
      std::make_shared<std::packaged_task<Result()>>([request] { return https_fetch(request); });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(REQUEST_DEADLINE) != std::future_status::ready) {
    ADD_FAILURE() << request.url << " did not answer within the deadline";
    HttpError deadline;
    deadline.description = "deadline";
    return std::unexpected(std::move(deadline));
  }
  return answer.get();
}

std::expected<HttpResponse, HttpError> get(const std::string& url, std::string_view cookie = {}) {
  HttpRequest request;
  request.url = url;
  if (!cookie.empty()) request.headers.push_back({"Cookie", std::string(cookie)});
  return fetch(std::move(request));
}

std::optional<int> failure_status(const std::expected<HttpResponse, HttpError>& response) {
  if (response) return std::nullopt;
  return response.error().status;
}

struct Hop {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& header : headers) {
      if (https::equals_ignoring_case(header.name, name)) found.push_back(header.value);
    }
    return found;
  }
};

// One request whose redirect is not followed: https_fetch always follows a 302, and the session
// cookie travels on the 302 itself. The client's own single request (the platform's transport,
// the built-in roots), on a thread of its own that owns its request, failing past the deadline.
std::expected<Hop, std::string> fetch_one_hop(const std::string& url, const std::string& cookie) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected("not a URL: " + url);
  std::vector<HttpHeader> headers{{"User-Agent", "Corvantis/0.1.10"}};
  if (!cookie.empty()) headers.push_back({"Cookie", cookie});
  using Result = std::expected<Hop, std::string>;
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [target = std::move(*parsed), headers = std::move(headers)]() -> Result {
        BodySink discard{.on_start = nullptr, .on_data = nullptr};
        auto result = https::perform_hop({.url = &target,
                                          .method = "GET",
                                          .headers = &headers,
                                          .body = nullptr,
                                          .stall_timeout = std::nullopt},
                                         discard);
        if (result.error && result.cut == https::Cut::none) {
          return std::unexpected(result.error->description);
        }
        return Hop{.status = result.status, .headers = std::move(result.headers)};
      });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(REQUEST_DEADLINE) != std::future_status::ready) {
    return std::unexpected(url + " did not answer within the deadline");
  }
  return answer.get();
}

std::string query_value(std::string_view text) {
  std::string encoded;
  percent_encode(encoded, text, EncodeSet::component);
  return encoded;
}

// Each test gets an empty key store, so the proof behind each code is made as on a first start.
class DevserviceAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(key_store_.open("app"), "");
    auto started = DevService::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service_.emplace(std::move(*started));
  }
  void TearDown() override { service_.reset(); }

  DevService& service() { return *service_; }

  // The exchange URL a verified proof earns, as the shell would navigate to it.
  std::string exchange_url() {
    auto base = parse_url(service().base_url());
    if (!base) return "bad base";
    auto url = perform_app_access(*base, platform_key_storage());
    EXPECT_TRUE(url.has_value()) << url.error();
    return url.value_or("no exchange url");
  }

  // A session cookie value, obtained the way the shell's web view gets one.
  std::string signed_in_session() {
    auto hop = fetch_one_hop(exchange_url(), "");
    if (!hop || hop->values("Set-Cookie").size() != 1) {
      ADD_FAILURE() << "the exchange set no session cookie";
      return {};
    }
    const std::string cookie = hop->values("Set-Cookie").front();
    return cookie.substr(0, cookie.find(';'));
  }

  test_support::FreshKeyStore key_store_;
  std::optional<DevService> service_;
};

TEST_F(DevserviceAppTest, ExchangeTradesAnIssuedCodeOnceForASessionCookie) {
  const std::string url = exchange_url();
  ASSERT_THAT(url, StartsWith(service().url("/app/exchange?code=")));
  const std::string code = url.substr(url.find("code=") + 5);
  // What a profile kept from an earlier start of the shell.
  const std::string earlier = "0123456789abcdef0123456789abcdef";

  auto hop = fetch_one_hop(url, "theme=dark; corvantis_session=" + earlier);
  ASSERT_TRUE(hop.has_value()) << hop.error();
  EXPECT_EQ(hop->status, 302);
  EXPECT_THAT(hop->values("Location"), ::testing::ElementsAre("/app"));
  const auto cookies = hop->values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_THAT(cookies[0], FullyMatches("corvantis_session=[0-9a-f]{32}; Path=/; Secure; HttpOnly; "
                                       "SameSite=Lax; Max-Age=2592000"));
  const std::string issued = cookies[0].substr(18, 32);

  // Single use, and nothing but an issued code opens a session; the refusal is a 403 page.
  const std::string refused[] = {url, service().url("/app/exchange?code=" + std::string(32, '0')),
                                 service().url("/app/exchange"),
                                 service().url("/app/exchange?code=")};
  for (const auto& target : refused) {
    EXPECT_EQ(failure_status(get(target)), 403) << target;
  }
  auto again = fetch_one_hop(url, "");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->status, 403);
  EXPECT_TRUE(again->values("Set-Cookie").empty());

  auto record = service().record();
  ASSERT_TRUE(record.has_value()) << record.error();
  const auto& exchanges = (*record)["exchanges"];
  ASSERT_EQ(exchanges.size(), 6u) << exchanges.dump();
  EXPECT_EQ(exchanges[0]["code"], code);
  EXPECT_EQ(exchanges[0]["cookieSession"], earlier);
  EXPECT_EQ(exchanges[0]["accepted"], true);
  EXPECT_EQ(exchanges[0]["issuedSession"], issued);
  for (std::size_t i = 1; i < exchanges.size(); ++i) {
    EXPECT_EQ(exchanges[i]["accepted"], false) << i;
    EXPECT_EQ(exchanges[i]["cookieSession"], "") << i;
  }
  EXPECT_EQ(exchanges[1]["code"], code);
}

TEST_F(DevserviceAppTest, PagesShowSignedInOnlyForASessionTheServiceIssued) {
  const std::string session = signed_in_session();
  ASSERT_THAT(session, StartsWith("corvantis_session="));
  const std::string value = session.substr(18);
  const struct {
    std::string cookie;
    bool signed_in;
  } cases[] = {
      {"", false},
      {"corvantis_session=" + std::string(32, 'a'), false},  // well formed, never issued
      {"corvantis_session_old=" + value, false},
      {"corvantis_session=" + value.substr(0, 31), false},
      {session, true},
      {"theme=dark; " + session + "; lang=fr", true},
  };
  for (const std::string path : {"/app", "/client/overlay", "/app/help"}) {
    for (const auto& c : cases) {
      auto page = get(service().url(path), c.cookie);
      ASSERT_TRUE(page.has_value()) << path << ": " << page.error().description;
      const std::string attribute =
          std::string("data-signed-in=\"") + (c.signed_in ? "true" : "false") + "\"";
      EXPECT_THAT(page->body, HasSubstr("<body " + attribute + ">")) << path << " " << c.cookie;
      if (path == "/app") {
        EXPECT_THAT(page->body,
                    HasSubstr(c.signed_in ? ">Connecté</span>" : ">Non connecté</span>"))
            << c.cookie;
      }
    }
  }

  // What the shell's tests drive on the app page, by id.
  auto app = get(service().url("/app"), session);
  ASSERT_TRUE(app.has_value());
  const std::string controls[] = {
      R"(id="cmd-retry-app-access" data-command="corvantis:retry-app-access">Réessayer l’accès<)",
      R"(id="cmd-open-overlay" data-command="corvantis:open-overlay">Ouvrir l’overlay<)",
      R"(id="cmd-install-update" data-command="corvantis:install-update" hidden>Installer la mise à jour<)",
      R"(id="cmd-quit-for-update" data-command="corvantis:quit-for-update">Quitter pour mettre à jour<)",
      R"(id="link-external" href="https://127.0.0.2/docs")",
      R"(id="link-blank" href="/app/help" target="_blank")",
      R"(id="btn-window-open")",
      R"(window.open("https://127.0.0.2/popup"))",
      R"(id="link-mail" href="mailto:)",
      R"(window.__APP_READY__ = true)",
  };
  for (const auto& control : controls) {
    EXPECT_THAT(app->body, HasSubstr(control));
  }
  auto overlay = get(service().url("/client/overlay"));
  ASSERT_TRUE(overlay.has_value());
  const std::string overlay_parts[] = {R"(html,body{background:transparent!important})",
                                       R"(id="overlay-close")", R"("corvantis:close-overlay")",
                                       R"("mousedown")", R"("corvantis:drag-overlay")"};
  for (const auto& part : overlay_parts) {
    EXPECT_THAT(overlay->body, HasSubstr(part));
  }
}

TEST_F(DevserviceAppTest, PageReportsReachTheRecordInOrderAndBounded) {
  const auto post = [this](std::string body) {
    return fetch({.method = "POST",
                  .url = service().url("/app/report"),
                  .headers = {{"Content-Type", "application/json"}},
                  .body = std::move(body),
                  .stall_timeout = std::nullopt,
                  .body_limit = std::nullopt});
  };
  const nlohmann::json first = {{"kind", "load"},
                                {"url", service().url("/app")},
                                {"globals", {{"__CORVANTIS_DESKTOP__", {{"type", "boolean"}}}}},
                                {"clicked", nlohmann::json::array()},
                                {"note", "é ’ 🔑"}};
  auto stored = post(first.dump());
  ASSERT_TRUE(stored.has_value()) << stored.error().description;
  EXPECT_EQ(stored->status, 204);
  for (const std::string bad : {"not json", "[1,2]", "\"text\"", "{\"unclosed\":"}) {
    EXPECT_EQ(failure_status(post(bad)), 400) << bad;
  }
  EXPECT_EQ(failure_status(post("{\"big\":\"" + std::string(70 * 1024, 'x') + "\"}")), 413);

  auto record = service().record();
  ASSERT_TRUE(record.has_value()) << record.error();
  ASSERT_EQ((*record)["pageReports"].size(), 1u);
  EXPECT_EQ((*record)["pageReports"][0], first);

  // The record keeps the last 200: one more and the oldest goes.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(post(nlohmann::json{{"kind", "load"}, {"n", i}}.dump()).has_value()) << i;
  }
  record = service().record();
  ASSERT_TRUE(record.has_value()) << record.error();
  const auto& reports = (*record)["pageReports"];
  ASSERT_EQ(reports.size(), 200u);
  EXPECT_EQ(reports.front()["n"], 1);
  EXPECT_EQ(reports.back()["n"], 200);
}

TEST_F(DevserviceAppTest, FrameHostEmbedsOnlyTheServicesOwnOrigins) {
  const std::string port = std::to_string(service().port());
  const std::string other_port = std::to_string(service().port() == 443 ? 444 : 443);
  const struct {
    std::string child;
    bool embedded;
  } cases[] = {
      {"https://localhost:" + port + "/e2e/forger", true},
      {"https://127.0.0.1:" + port + "/app", true},
      {"https://127.0.0.1:" + port, true},
      {"https://localhost:" + port + "?x=1#y", true},
      {"", false},
      {"https://example.org/", false},
      {"https://127.0.0.1:" + port + "@example.org/", false},
      {"https://127.0.0.1:" + port + ".example.org/", false},
      {"https://127.0.0.1:" + port + "0/", false},
      {"https://127.0.0.1:" + other_port + "/", false},
      {"https://127.0.0.1/", false},
      {"http://127.0.0.1:" + port + "/", false},
      {"//localhost:" + port + "/", false},
      {" https://localhost:" + port + "/", false},
      {"javascript:alert(1)//https://localhost:" + port + "/", false},
      {"https://localhost:" + port + "/\"><script>alert(1)</script>", false},
      {"https://localhost:" + port + "/\\example.org", false},
  };
  for (const auto& c : cases) {
    auto page = get(service().url("/e2e/frame-host?child=" + query_value(c.child)));
    if (c.embedded) {
      ASSERT_TRUE(page.has_value()) << c.child << ": " << page.error().description;
      EXPECT_THAT(page->body, HasSubstr("<iframe id=\"child\" src=\"" + c.child + "\""));
    } else {
      EXPECT_EQ(failure_status(page), 400) << c.child;
    }
  }
  auto bare = get(service().url("/e2e/frame-host"));
  EXPECT_EQ(failure_status(bare), 400);
  auto forger = get("https://localhost:" + port + "/e2e/forger");
  ASSERT_TRUE(forger.has_value()) << forger.error().description;
  EXPECT_THAT(forger->body, HasSubstr("parent.ipc.postMessage"));
  EXPECT_THAT(forger->body, Not(HasSubstr("{{")));
}

}  // namespace
}  // namespace corvantis
