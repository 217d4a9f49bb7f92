#include "platform/win/webview2_loader.h"

#include <filesystem>

#include "net/wide_text_win.h"
#include "platform/win/webview2_settings.h"
#include "platform/win/win_errors.h"

namespace corvantis::win {

using wv2::CreateEnvironmentFunction;

std::expected<LoadedLoader, std::string> load_webview2_loader() {
  std::wstring executable(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length == 0) return std::unexpected(last_error_text("GetModuleFileNameW"));
    if (length < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(executable.size() * 2);
  }
  const std::filesystem::path path = loader_path(executable);
  // Only the copy beside the executable: never one found on the search path.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return std::unexpected(last_error_text("WebView2Loader.dll (" + narrow(path.native()) + ")"));
  }
  const auto create = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    return std::unexpected(
        last_error_text("WebView2Loader.dll: CreateCoreWebView2EnvironmentWithOptions"));
  }
  return LoadedLoader{module, create};
}

}  // namespace corvantis::win
