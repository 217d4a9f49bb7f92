#pragma once
// The Linux window shell on GTK 3 and WebKitGTK 4.1.
#include <expected>
#include <memory>
#include <string>

#include "platform/window_shell.h"

namespace corvantis {

// Initialises GTK on the calling thread, which becomes the UI thread: every call on the shell, its
// windows and web views must come from it. Fails when no display can be opened.
std::expected<std::unique_ptr<WindowShell>, std::string> make_gtk_window_shell();

}  // namespace corvantis
