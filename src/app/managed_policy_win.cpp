#include <windows.h>

#include <optional>

#include "app/managed_policy.h"
#include "net/wide_text_win.h"
#include "updater/update_policy.h"

namespace corvantis {
namespace {

constexpr const wchar_t* POLICY_KEY = L"Software\\Policies\\Corvantis";

// The machine's value first, as Group Policy ranks them.
std::optional<std::uint64_t> number_policy(const wchar_t* name) {
  if (auto machine = policy_number(true, name)) return machine;
  return policy_number(false, name);
}

std::optional<std::wstring> text_policy(const wchar_t* name) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    wchar_t value[64] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(root, POLICY_KEY, name, RRF_RT_REG_SZ, nullptr, value, &size) ==
        ERROR_SUCCESS) {
      return std::wstring(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ManagedPolicy, std::string> read_managed_policy() {
  ManagedPolicy policy;
  if (const auto mode = text_policy(L"ProxyMode")) {
    if (*mode == L"direct") {
      policy.network.proxy_mode = ProxyMode::direct;
    } else if (*mode != L"system") {
      return std::unexpected("ProxyMode must be \"system\" or \"direct\", not \"" +
                             win::narrow(*mode) + "\"");
    }
  }
  policy.network.trust_system_roots = number_policy(L"TrustSystemRoots").value_or(0) != 0;
  // DisableSelfUpdate is read where it is used, by the release check.
  return policy;
}

}  // namespace corvantis
