#pragma once
// WebView2Loader.dll, Microsoft's loader that finds the installed engine, taken from the
// executable's own folder at run time (it is not an import of the program).
#include <windows.h>

#include <expected>
#include <string>

#include "platform/win/webview2_abi.h"

namespace corvantis::win {

struct LoadedLoader {
  HMODULE module = nullptr;  // stays loaded for the life of the process
  wv2::CreateEnvironmentFunction create_environment = nullptr;
};

// The system's text of what went wrong when the loader is missing or not the right one.
std::expected<LoadedLoader, std::string> load_webview2_loader();

}  // namespace corvantis::win
