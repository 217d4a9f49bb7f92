#pragma once
// From a validated configuration to a running shell: main window, main web view, access run,
// then the event loop until the dispatcher ends it.
#include <cstdio>
#include <optional>

#include "app/config.h"
#include "bridge/dispatcher.h"
#include "platform/window_shell.h"

namespace corvantis {

// Where the window's outer top-left goes to be centred on the monitor (never left of or above
// the monitor's own corner when the window is larger).
PhysicalPosition centred_position(PhysicalSize outer, MonitorRect monitor);

WindowAttributes main_window_attributes();

// Runs the shell on an existing event loop; returns the process exit code. Start-up failures
// write "Error: <diagnostic>" to `errors` and return 1.
int run_shell(const ServiceConfig& config, WindowShell& shell, System& system, Workers workers,
              std::FILE* errors = stderr);

}  // namespace corvantis
