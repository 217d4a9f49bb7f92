#include "platform/win/win_errors.h"

#include <cstdio>

namespace corvantis::win {

std::string status_hex(std::uint32_t status) {
  char text[11];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string error_text(std::string_view call, std::uint32_t status) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, status, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string description;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.')) {
      text.remove_suffix(1);
    }
    description = narrow(text);
  }
  if (buffer != nullptr) LocalFree(buffer);
  std::string result(call);
  if (!description.empty()) result += ": " + description;
  return result + " (" + status_hex(status) + ")";
}

std::string last_error_text(std::string_view call) { return error_text(call, GetLastError()); }

}  // namespace corvantis::win
