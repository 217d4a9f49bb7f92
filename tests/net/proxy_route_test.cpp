// The client's own requests on the networks companies have: the proxy the system names (here
// through the environment, which GIO's resolver reads on these machines, as the engine does), a
// proxy that asks for credentials or refuses, one that cannot be reached, and one that re-signs
// TLS with a root of its own. A real CONNECT proxy on loopback and the real local service.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_identity/access.h"
#include "net/https_client.h"
#include "net/network_policy.h"
#include "support/connect_proxy.h"
#include "support/devservice_process.h"
#include "support/fresh_key_store.h"

namespace corvantis {
namespace {

using test_support::ConnectProxy;
using test_support::DevService;
using test_support::ScopedEnv;

constexpr const char* PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                           "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

class ProxyRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of the machine's own settings: each test names its proxy.
    for (const char* name : PROXY_VARIABLES) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    set_network_policy({});
    auto service = DevService::start();
    ASSERT_TRUE(service) << service.error();
    service_.emplace(std::move(*service));
  }
  void TearDown() override { set_network_policy({}); }

  static ConnectProxy proxy(std::vector<std::string> flags = {}) {
    auto started = ConnectProxy::start(std::move(flags));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    return std::move(*started);
  }

  std::expected<HttpResponse, HttpError> get(const std::string& path) const {
    HttpRequest request;
    request.url = service_->url(path);
    request.headers = {{"User-Agent", "Corvantis/0.1.10"}};
    return https_fetch(request);
  }

  std::string connect_line() const {
    return "CONNECT 127.0.0.1:" + std::to_string(service_->port());
  }

  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::optional<DevService> service_;
};

TEST_F(ProxyRoute, TheSystemsProxyCarriesTheRequestThroughATunnel) {
  auto tunnel = proxy();
  ScopedEnv named("https_proxy", tunnel.url().c_str());
  const auto response = get("/echo");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  // The proxy saw the server's name and port and nothing else: the TLS session is end to end,
  // checked against the built-in roots as always.
  EXPECT_EQ(tunnel.log(), (std::vector<std::string>{connect_line(), "TUNNEL"}));

  // What a stream's receiver is told is the server's answer, not the proxy's "200 Connection
  // established" before it: one start, with the server's status and length.
  std::vector<std::string> starts;
  std::string body;
  BodySink sink{.on_start =
                    [&starts](int status, std::optional<std::uint64_t> length) {
                      starts.push_back(std::to_string(status) + " " +
                                       (length ? std::to_string(*length) : "none"));
                      return true;
                    },
                .on_data =
                    [&body](std::string_view block) {
                      body.append(block);
                      return true;
                    }};
  HttpRequest request;
  request.url = service_->url("/echo");
  request.headers = {{"User-Agent", "Corvantis/0.1.10"}};
  const auto streamed = https_stream(request, sink);
  ASSERT_TRUE(streamed) << streamed.error().description;
  EXPECT_EQ(starts, std::vector<std::string>{"200 " + std::to_string(body.size())});
}

TEST_F(ProxyRoute, DirectByPolicyLeavesTheSystemsProxyOut) {
  auto tunnel = proxy();
  ScopedEnv named("https_proxy", tunnel.url().c_str());
  set_network_policy({.proxy_mode = ProxyMode::direct, .trust_system_roots = false});
  const auto response = get("/echo");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_TRUE(tunnel.log().empty());
}

// A proxy setting that names nobody (a proxy switched off, a laptop away from the office) must
// not keep the client off the network: the request goes once direct. (A proxy whose name does
// not resolve is tried in the loopback-only network of proxy_network.py: a lookup here would
// leave the machine.)
TEST_F(ProxyRoute, AProxyOutOfReachLeavesTheDirectWay) {
  const auto port = test_support::free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  const std::string dead = "http://127.0.0.1:" + std::to_string(*port);
  ScopedEnv named("https_proxy", dead.c_str());
  const auto response = get("/echo");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
}

struct RefusalCase {
  std::vector<std::string> flags;
  HttpErrorKind kind;
  std::string detail;  // within the description
};

TEST_F(ProxyRoute, WhatTheProxyRefusesIsNamedAsItsOwn) {
  const RefusalCase cases[] = {
      {{"--auth", "alice:secret"},
       HttpErrorKind::proxy_authentication,
       "Connection Failed: the proxy asks for an identification (407)"},
      {{"--refuse", "403"},
       HttpErrorKind::proxy_refused,
       "Connection Failed: the proxy refused the connection (403)"},
      // The gateway could not reach the server: the server's trouble, which heals by itself.
      {{"--refuse", "502"}, HttpErrorKind::no_answer, "the proxy refused the connection (502)"},
  };
  for (const auto& c : cases) {
    auto refusing = proxy(c.flags);
    ScopedEnv named("https_proxy", refusing.url().c_str());
    const auto response = get("/echo");
    ASSERT_FALSE(response) << c.flags[0];
    EXPECT_EQ(response.error().kind, c.kind) << response.error().description;
    EXPECT_NE(response.error().description.find(c.detail), std::string::npos)
        << response.error().description;
    EXPECT_TRUE(
        response.error().description.ends_with("(through the proxy " + refusing.url() + ")"))
        << response.error().description;
  }
}

// The credentials a proxy setting carries are given to the proxy, and never shown.
TEST_F(ProxyRoute, CredentialsInTheSettingAnswerTheProxyAndStayUnshown) {
  auto guarded = proxy({"--auth", "alice:secret"});
  const std::string with_credentials =
      "http://alice:secret@127.0.0.1:" + std::to_string(guarded.port());
  {
    ScopedEnv named("https_proxy", with_credentials.c_str());
    const auto response = get("/echo");
    ASSERT_TRUE(response) << response.error().description;
  }
  const std::string wrong = "http://alice:wrong@127.0.0.1:" + std::to_string(guarded.port());
  ScopedEnv named("https_proxy", wrong.c_str());
  const auto refused = get("/echo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::proxy_authentication);
  EXPECT_EQ(refused.error().description.find("wrong"), std::string::npos)
      << refused.error().description;
  const auto steps = guarded.log();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), connect_line());
  EXPECT_NE(std::ranges::find(steps, "TUNNEL"), steps.end());
}

// A network that re-signs TLS: refused against the built-in roots, as what it is; accepted when
// the administrator trusts the machine's roots and the machine trusts the network's.
TEST_F(ProxyRoute, AnInterceptingProxyNeedsTheMachinesRootsByPolicy) {
  auto inspecting = proxy({"--intercept"});
  ScopedEnv named("https_proxy", inspecting.url().c_str());
  const auto refused = get("/echo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::untrusted_certificate)
      << refused.error().description;

  // The machine's store for this test: the network's root alone.
  ScopedEnv store("SSL_CERT_FILE", (inspecting.folder() + "/interception/root.pem").c_str());
  ScopedEnv no_folder("SSL_CERT_DIR", "/nonexistent");
  set_network_policy({.proxy_mode = ProxyMode::system, .trust_system_roots = true});
  const auto accepted = get("/echo");
  ASSERT_TRUE(accepted) << accepted.error().description;
  EXPECT_EQ(accepted->status, 200);
  const auto steps = inspecting.log();
  EXPECT_NE(std::ranges::find(steps, "INTERCEPTED"), steps.end());
}

// The access run says which of the network's failures kept it from the service: the opening
// page's hint and whether the client tries again by itself follow from it.
TEST_F(ProxyRoute, TheAccessRunNamesTheNetworksFailure) {
  test_support::FreshKeyStore keys;
  ASSERT_EQ(keys.open("proxy-access"), "");
  const auto base = parse_url(service_->base_url());
  ASSERT_TRUE(base);
  const auto trouble_through = [&](std::vector<std::string> flags) {
    auto through = proxy(std::move(flags));
    ScopedEnv named("https_proxy", through.url().c_str());
    EventLoop loop;
    run_app_access(loop.proxy(), *base);
    std::optional<AccessResult> posted;
    loop.drain([&posted](AppEvent&& event) {
      if (auto* result = std::get_if<AccessResult>(&event)) posted = std::move(*result);
      return true;
    });
    return posted.value_or(AccessResult{std::unexpected(std::string("nothing posted"))});
  };
  const AccessResult granted = trouble_through({});
  ASSERT_TRUE(granted.result) << granted.result.error();
  EXPECT_TRUE(granted.result->starts_with(service_->url("/app/exchange?code=")));

  const AccessResult identification = trouble_through({"--auth", "alice:secret"});
  ASSERT_FALSE(identification.result);
  EXPECT_EQ(identification.trouble, AccessTrouble::proxy_identification);
  EXPECT_TRUE(identification.result.error().starts_with("accès Corvantis refusé : "));

  EXPECT_EQ(trouble_through({"--refuse", "403"}).trouble, AccessTrouble::proxy_refused);
  EXPECT_EQ(trouble_through({"--intercept"}).trouble, AccessTrouble::certificate);
}

}  // namespace
}  // namespace corvantis
