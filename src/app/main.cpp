// Entry point: validate the configuration, open the event loop and run the shell until the
// dispatcher ends it. Command-line arguments are ignored.
#include <cstdio>
#include <cstdlib>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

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

void end_process(int status) {
  std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
  // The leak check would have run among the exit handlers skipped below.
  __lsan_do_leak_check();
#endif
  // Workers may still be inside libraries (a TLS session, a hash, the key store): the static
  // objects and the libraries' exit handlers stay as they are while the process goes.
  std::_Exit(status);
}

}  // namespace corvantis

#ifndef _WIN32
int main() { corvantis::end_process(corvantis::run_program()); }
#endif
