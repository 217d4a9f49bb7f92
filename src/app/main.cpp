// Entry point: validate the configuration, open the event loop and run the shell until the
// dispatcher ends it. Command-line arguments are ignored.
#include <cstdio>

#include "app/config.h"
#include "app/startup.h"
#include "app/workers.h"
#include "platform/platform_shell.h"

namespace corvantis {

int run_program() {
  auto config = load_service_config();
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().diagnostic.c_str());
    return 1;
  }
  auto shell = make_window_shell();
  if (!shell) {
    std::fprintf(stderr, "Error: %s\n", shell.error().c_str());
    return 1;
  }
  auto system = make_system();
  return run_shell(*config, **shell, *system, default_workers());
}

}  // namespace corvantis

#ifndef _WIN32
int main() { return corvantis::run_program(); }
#endif
