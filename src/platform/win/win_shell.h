#pragma once
// The Windows window shell on Win32, with web views on WebView2.
#include <expected>
#include <memory>
#include <string>

#include "platform/window_shell.h"

namespace corvantis {

// Makes the calling thread the UI thread (per-monitor DPI aware where the system allows, COM
// single-threaded apartment for WebView2): every call on the shell, its windows and web views
// must come from it.
std::expected<std::unique_ptr<WindowShell>, std::string> make_win32_window_shell();

}  // namespace corvantis
