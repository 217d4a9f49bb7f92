// The WinHTTP client against the local service, under Wine. The service is a Linux program that
// tests/net/winhttp_devservice.sh starts; it passes its base URLs in the environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "net/https_client.h"
#include "net/network_policy.h"

namespace corvantis {

// The service's certificates come from the Linux tree that built it, so its CA replaces the roots
// compiled into this tree: the one root this test trusts, and still the only one.
std::string_view builtin_root_certificates() {
  static const std::string pem = [] {
    const char* path = std::getenv("CORVANTIS_TEST_CA");
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return pem;
}

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string url(std::string_view path) {
  return variable("CORVANTIS_TEST_BASE") + std::string(path);
}

HttpRequest get(std::string target) {
  HttpRequest request;
  request.url = std::move(target);
  request.headers.push_back({"User-Agent", "Corvantis/0.1.10"});
  return request;
}

nlohmann::json header_pairs(const nlohmann::json& echo) {
  nlohmann::json pairs = nlohmann::json::object();
  for (const auto& line : echo["headers"]) pairs[line[0].get<std::string>()] = line[1];
  return pairs;
}

TEST(WinHttpClient, SendsTheFixedSettingsAndReadsTheAnswer) {
  ASSERT_FALSE(variable("CORVANTIS_TEST_BASE").empty());
  auto response = https_fetch(get(url("/echo")));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->url, url("/echo"));
  const auto echo = nlohmann::json::parse(response->body);
  const auto headers = header_pairs(echo);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(headers["User-Agent"], "Corvantis/0.1.10");
  EXPECT_EQ(headers["Accept"], "*/*");
  EXPECT_FALSE(headers.contains("Cookie"));

  HttpRequest post = get(url("/echo"));
  post.method = "POST";
  post.headers.push_back({"Content-Type", "application/json"});
  post.headers.push_back({"Accept", "application/json"});
  post.body = R"({"challenge":"\u00e9"})";
  auto posted = https_fetch(post);
  ASSERT_TRUE(posted) << posted.error().description;
  const auto posted_echo = nlohmann::json::parse(posted->body);
  EXPECT_EQ(posted_echo["method"], "POST");
  EXPECT_EQ(posted_echo["body"], *post.body);
  EXPECT_EQ(header_pairs(posted_echo)["Accept"], "application/json");
}

TEST(WinHttpClient, FollowsOnlyTheRedirectsItShould) {
  auto followed = https_fetch(get(url("/redirect/302/3")));
  ASSERT_TRUE(followed) << followed.error().description;
  EXPECT_EQ(followed->url, url("/echo"));

  HttpRequest post = get(url("/redirect/303/2"));
  post.method = "POST";
  post.body = "x";
  auto as_get = https_fetch(post);
  ASSERT_TRUE(as_get) << as_get.error().description;
  EXPECT_EQ(nlohmann::json::parse(as_get->body)["method"], "GET");

  auto too_many = https_fetch(get(url("/redirect/302/6")));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().description, url("/redirect/302/1") +
                                              ": Too Many Redirects: more than 5 redirects from " +
                                              url("/redirect/302/6"));

  HttpRequest kept = get(url("/307"));
  kept.method = "POST";
  kept.body = "{}";
  auto not_followed = https_fetch(kept);
  ASSERT_TRUE(not_followed) << not_followed.error().description;
  EXPECT_EQ(not_followed->status, 307);
}

TEST(WinHttpClient, FailuresInTheLinuxClientsForms) {
  auto missing = https_fetch(get(url("/status/404")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, url("/status/404") + ": status code 404");
  EXPECT_EQ(missing.error().status, 404);

  auto redirected = https_fetch(get(url("/redirect-to?url=/status/500")));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().description, url("/status/500") +
                                                ": status code 500 (redirected from " +
                                                url("/redirect-to?url=/status/500") + ")");

  auto truncated = https_fetch(get(url("/truncated")));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().description.starts_with(url("/truncated") + ": Network Error: "))
      << truncated.error().description;

  const std::string refused = "https://127.0.0.1:1/echo";
  auto closed = https_fetch(get(refused));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().description.starts_with(refused + ": Connection Failed: "))
      << closed.error().description;

  auto plain = https_fetch(get("http://127.0.0.1:1/"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().description,
            "http://127.0.0.1:1/: Unknown Scheme: only https is allowed");
}

// WinHTTP decodes gzip where the system can (Windows 8.1 and later); elsewhere (Wine) an encoded
// body fails. Never are encoded bytes handed over as the body.
TEST(WinHttpClient, AGzipBodyIsDecodedOrRefused) {
  std::string sample;
  for (int line = 0; line < 200; ++line) {
    char text[64];
    std::snprintf(text, sizeof text, "gzip line %03d: the same words again and again\n", line);
    sample += text;
  }
  auto gzip = https_fetch(get(url("/gzip")));
  if (gzip) {
    EXPECT_EQ(gzip->body, sample);
  } else {
    EXPECT_TRUE(gzip.error().description.starts_with(url("/gzip") + ": Network Error: "))
        << gzip.error().description;
  }
  auto corrupt = https_fetch(get(url("/corrupt-gzip")));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().description.starts_with(url("/corrupt-gzip") + ": Network Error: "))
      << corrupt.error().description;
}

TEST(WinHttpClient, StreamsWithTheDeclaredLengthAndStopsOnRequest) {
  std::optional<std::uint64_t> length;
  std::string body;
  BodySink sink{.on_start =
                    [&](int, std::optional<std::uint64_t> declared) {
                      length = declared;
                      return true;
                    },
                .on_data =
                    [&](std::string_view block) {
                      body.append(block);
                      return true;
                    }};
  auto status = https_stream(get(url("/echo")), sink);
  ASSERT_TRUE(status) << status.error().description;
  EXPECT_EQ(*status, 200);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, body.size());

  BodySink refusing{.on_start = [](int, std::optional<std::uint64_t>) { return false; },
                    .on_data = nullptr};
  auto stopped = https_stream(get(url("/echo")), refusing);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().stopped_by_sink);
}

// A server whose certificate is not issued under the trusted root is refused before the request
// is sent.
TEST(WinHttpClient, RefusesACertificateOutsideTheRoots) {
  const std::string rogue = variable("CORVANTIS_TEST_ROGUE_BASE") + "/echo";
  ASSERT_NE(rogue, "/echo");
  auto response = https_fetch(get(rogue));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().description.starts_with(rogue + ": Connection Failed: "))
      << response.error().description;
  EXPECT_EQ(response.error().kind, HttpErrorKind::untrusted_certificate);
}

// The user's proxy settings as the settings dialog stores them (WinINet's connection settings,
// which WinHTTP reads for the current user), for the test's scope; then "direct" again, as the
// test prefix had it.
class UserProxySetting {
 public:
  explicit UserProxySetting(const std::string& proxy) { write(3, proxy); }  // direct | proxy
  UserProxySetting(const UserProxySetting&) = delete;
  UserProxySetting& operator=(const UserProxySetting&) = delete;
  ~UserProxySetting() { write(1, ""); }

 private:
  static void write(DWORD flags, const std::string& proxy) {
    std::string blob;
    const auto dword = [&blob](DWORD value) {
      blob.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    dword(0x46);  // the settings' version
    dword(0);     // a counter of changes
    dword(flags);
    dword(static_cast<DWORD>(proxy.size()));
    blob += proxy;
    dword(0);  // no bypass list
    dword(0);  // no PAC script
    for (int i = 0; i < 8; ++i) dword(0);
    RegSetKeyValueW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                    L"DefaultConnectionSettings", REG_BINARY, blob.data(),
                    static_cast<DWORD>(blob.size()));
  }
};

std::string proxy_log() {
  std::ifstream in(variable("CORVANTIS_TEST_PROXY_LOG"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The proxy the user named carries the request through a CONNECT tunnel; the administrator's
// "direct" leaves it out; a proxy that is gone is passed over for the direct way; one that asks
// for credentials the logon cannot answer (Basic) fails as what it is.
TEST(WinHttpClient, TakesTheUsersProxy) {
  ASSERT_FALSE(variable("CORVANTIS_TEST_PROXY").empty());
  const std::string host = variable("CORVANTIS_TEST_BASE").substr(std::string("https://").size());
  {
    UserProxySetting setting(variable("CORVANTIS_TEST_PROXY"));
    auto response = https_fetch(get(url("/echo")));
    ASSERT_TRUE(response) << response.error().description << "\n" << proxy_log();
    EXPECT_NE(proxy_log().find("CONNECT " + host + "\nTUNNEL\n"), std::string::npos) << proxy_log();

    const auto seen = proxy_log();
    set_network_policy({.proxy_mode = ProxyMode::direct, .trust_system_roots = false});
    auto direct = https_fetch(get(url("/echo")));
    set_network_policy({});
    ASSERT_TRUE(direct) << direct.error().description;
    EXPECT_EQ(proxy_log(), seen);
  }
  {
    UserProxySetting setting("127.0.0.1:9");
    auto response = https_fetch(get(url("/echo")));
    ASSERT_TRUE(response) << response.error().description;
  }
  // Wine 8 reads the proxy's 407 to CONNECT as the start of the TLS session (it fails after 30 s
  // with a secure-channel error): that path is Windows's alone (scripts/windows-smoke.ps1).
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) return;
  {
    UserProxySetting setting(variable("CORVANTIS_TEST_GUARDED_PROXY"));
    auto response = https_fetch(get(url("/echo")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::proxy_authentication)
        << response.error().description;
  }
}

}  // namespace
}  // namespace corvantis
