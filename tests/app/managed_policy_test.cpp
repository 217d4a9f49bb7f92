#include "app/managed_policy.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#endif

namespace corvantis {
namespace {

// The administrator's file: what it may say, and the faults that leave the defaults in force,
// each named so that the administrator can mend it.
TEST(ManagedPolicy, TheFileSaysWhatTheAdministratorDecided) {
  const struct {
    const char* text;
    ProxyMode mode;
    bool trust = false;
    bool no_update = false;
  } taken[] = {
      {R"({"policies": {}})", ProxyMode::system},
      {R"({"policies": {"ProxyMode": "direct"}})", ProxyMode::direct},
      {R"({"policies": {"ProxyMode": "system", "TrustSystemRoots": 1}})", ProxyMode::system, true},
      {R"({"policies": {"TrustSystemRoots": true, "DisableSelfUpdate": 1}})", ProxyMode::system,
       true, true},
      {R"({"policies": {"TrustSystemRoots": 0, "DisableSelfUpdate": false}})", ProxyMode::system},
  };
  for (const auto& c : taken) {
    const auto policy = parse_policy_file(c.text);
    ASSERT_TRUE(policy) << c.text << ": " << policy.error();
    EXPECT_EQ(policy->network.proxy_mode, c.mode) << c.text;
    EXPECT_EQ(policy->network.trust_system_roots, c.trust) << c.text;
    EXPECT_EQ(policy->disable_self_update, c.no_update) << c.text;
  }
  const struct {
    const char* text;
    const char* fault;
  } refused[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"ProxyMode": "direct"})", "the file must hold an object with a \"policies\" object"},
      {R"([1])", "the file must hold an object with a \"policies\" object"},
      {R"({"policies": {"ProxyMode": "Direct"}})", "ProxyMode must be \"system\" or \"direct\""},
      {R"({"policies": {"TrustSystemRoots": "yes"}})",
       "TrustSystemRoots must be 1 or 0 (or true or false)"},
      {R"({"policies": {"ProxyMod": "direct"}})", "unknown policy \"ProxyMod\""},
  };
  for (const auto& c : refused) {
    const auto policy = parse_policy_file(c.text);
    ASSERT_FALSE(policy) << c.text;
    EXPECT_EQ(policy.error(), c.fault) << c.text;
  }
}

#ifndef _WIN32
// At start: a file that cannot be taken is one Error line and the defaults; a good one is in
// force for the process's requests.
TEST(ManagedPolicy, AppliedAtStartOrSaidWhyNot) {
  const auto path = std::filesystem::temp_directory_path() / "corvantis-policy-test.json";
  ::setenv("CORVANTIS_POLICY_FILE", path.c_str(), 1);
  const auto apply = [&path](const char* text) {
    if (text != nullptr) std::ofstream(path) << text;
    std::FILE* errors = std::tmpfile();
    apply_managed_policy(errors);
    std::rewind(errors);
    char line[512] = {};
    const bool wrote = std::fgets(line, sizeof line, errors) != nullptr;
    std::fclose(errors);
    return wrote ? std::string(line) : std::string();
  };
  EXPECT_EQ(apply(R"({"policies": {"ProxyMode": "direct", "TrustSystemRoots": 1}})"), "");
  EXPECT_EQ(network_policy().proxy_mode, ProxyMode::direct);
  EXPECT_TRUE(network_policy().trust_system_roots);
  EXPECT_EQ(apply(R"({"policies": {"ProxyMode": "none"}})"),
            "Error: the administrator's policy is not applied: " + path.string() +
                ": ProxyMode must be \"system\" or \"direct\"\n");
  EXPECT_EQ(network_policy().proxy_mode, ProxyMode::system);
  EXPECT_FALSE(network_policy().trust_system_roots);
  std::filesystem::remove(path);
  EXPECT_EQ(apply(nullptr), "");  // no file: nothing to say
  ::unsetenv("CORVANTIS_POLICY_FILE");
  set_network_policy({});
}
#endif

#ifdef _WIN32
// The user's policy values as an administrator's tools write them (the machine's key is not the
// tests' to write): "direct" and TrustSystemRoots taken, anything else for ProxyMode refused.
TEST(ManagedPolicy, TheRegistrySaysWhatTheAdministratorDecided) {
  constexpr const wchar_t* KEY = L"Software\\Policies\\Corvantis";
  const auto set_text = [KEY](const wchar_t* value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, KEY, L"ProxyMode", REG_SZ, value,
                    static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  };
  set_text(L"direct");
  const DWORD on = 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, KEY, L"TrustSystemRoots", REG_DWORD, &on, sizeof on);
  const auto taken = read_managed_policy();
  set_text(L"automatic");
  const auto refused = read_managed_policy();
  RegDeleteTreeW(HKEY_CURRENT_USER, KEY);
  const auto defaults = read_managed_policy();

  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->network.proxy_mode, ProxyMode::direct);
  EXPECT_TRUE(taken->network.trust_system_roots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ProxyMode must be \"system\" or \"direct\", not \"automatic\"");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->network.proxy_mode, ProxyMode::system);
  EXPECT_FALSE(defaults->network.trust_system_roots);
}
#endif

}  // namespace
}  // namespace corvantis
