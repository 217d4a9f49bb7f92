#include <windows.h>

#include <cstdint>
#include <string>

#include "net/wide_text_win.h"
#include "updater/update_policy.h"

namespace corvantis {
namespace {

constexpr const wchar_t* POLICY_KEY = L"Software\\Policies\\Corvantis";
constexpr const wchar_t* DISABLE_VALUE = L"DisableSelfUpdate";
constexpr const wchar_t* UPDATE_KEY = L"Software\\Corvantis\\Update";
constexpr const wchar_t* REFUSED_VALUE = L"RefusedVersion";
constexpr const wchar_t* NOTICE_VALUE = L"RevertNotice";

std::optional<DWORD> dword_value(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> policy_number(bool machine, const wchar_t* name) {
  const HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  std::uint64_t number = 0;
  DWORD size = sizeof number;
  DWORD type = 0;
  if (RegGetValueW(root, POLICY_KEY, name, RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, &type, &number,
                   &size) == ERROR_SUCCESS) {
    return type == REG_DWORD ? static_cast<std::uint32_t>(number) : number;
  }
  wchar_t text[32] = {};
  size = sizeof text;
  if (RegGetValueW(root, POLICY_KEY, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Decimal digits, as "reg add … /d 1" writes them without /t; anything else is no number.
  std::uint64_t value = 0;
  bool digits = text[0] != L'\0';
  for (const wchar_t* at = text; *at != L'\0' && digits; ++at) {
    digits = *at >= L'0' && *at <= L'9' && value < UINT64_MAX / 10;
    value = value * 10 + static_cast<std::uint64_t>(*at - L'0');
  }
  if (!digits) return std::nullopt;
  return value;
}

// The machine's policy first, as Group Policy ranks them; either one turns the update off.
bool self_update_disabled_by_policy() {
  return self_update_turned_off() || policy_number(true, DISABLE_VALUE).value_or(0) != 0 ||
         policy_number(false, DISABLE_VALUE).value_or(0) != 0;
}

void signal_update_started() {
  static bool signalled = false;
  if (signalled) return;
  signalled = true;
  const std::wstring variable = win::widen_lossy(UPDATE_STARTED_VARIABLE);
  wchar_t name[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(variable.c_str(), name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  // Not for the programs this one starts (the browser, a later Setup).
  SetEnvironmentVariableW(variable.c_str(), nullptr);
  const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) return;  // the Setup has given up on this start already
  SetEvent(event);
  CloseHandle(event);
}

std::optional<std::string> refused_update_version() {
  wchar_t value[64] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, UPDATE_KEY, REFUSED_VALUE, RRF_RT_REG_SZ, nullptr, value,
                   &size) != ERROR_SUCCESS ||
      value[0] == L'\0') {
    return std::nullopt;
  }
  return win::narrow(value);
}

std::optional<std::string> untold_revert() {
  if (dword_value(HKEY_CURRENT_USER, UPDATE_KEY, NOTICE_VALUE).value_or(0) == 0)
    return std::nullopt;
  return refused_update_version();
}

void mark_revert_told() { RegDeleteKeyValueW(HKEY_CURRENT_USER, UPDATE_KEY, NOTICE_VALUE); }

}  // namespace corvantis
