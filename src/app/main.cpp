// Entry point: validate the configuration, open the event loop and run the shell until the
// dispatcher ends it. Command-line arguments are ignored.
#include <cstdio>

#include "app/config.h"
#include "app/startup.h"
#include "app/workers.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/linux_system.h"

int main() {
  auto config = corvantis::load_service_config();
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().diagnostic.c_str());
    return 1;
  }
  auto shell = corvantis::make_gtk_window_shell();
  if (!shell) {
    std::fprintf(stderr, "Error: %s\n", shell.error().c_str());
    return 1;
  }
  auto system = corvantis::make_linux_system();
  return corvantis::run_shell(*config, **shell, *system, corvantis::default_workers());
}
