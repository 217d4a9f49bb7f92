// Entry point: validate the configuration, claim the user session (or hand over to the client
// that holds it), open the event loop and run the shell until the dispatcher ends it.
// Command-line arguments are ignored.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "app/config.h"
#include "app/instance_start.h"
#include "app/managed_policy.h"
#include "app/startup.h"
#include "app/workers.h"
#include "platform/platform_shell.h"

namespace corvantis {

namespace {

// A windowed program's standard error reaches nobody unless something redirected it: the user
// sees the failure on screen too, unless the starter asked for standard error alone.
void report_on_screen(std::string_view diagnostic) {
  const char* shown = std::getenv("CORVANTIS_STARTUP_DIALOG");
  if (shown != nullptr && std::string_view(shown) == "0") return;
  show_startup_failure(startup_failure_text(diagnostic));
}

int failed(std::string_view diagnostic) {
  return report_startup_failure(stderr, report_on_screen, diagnostic);
}

}  // namespace

int run_program() {
  auto config = load_service_config();
  if (!config) return failed(config.error().diagnostic);
  // Before anything of the client is made: a later start makes no window, engine, key, request
  // or download.
  auto instances = make_single_instance();
  auto start = claim_or_hand_over(*instances);
  if (!start) return failed(start.error());
  if (std::holds_alternative<HandedOver>(*start)) return 0;
  const OwnClaim claim = std::get<OwnClaim>(std::move(*start));
  // Before any worker makes a request; a policy that cannot be taken is said, not fatal.
  apply_managed_policy(stderr);
  auto shell = make_window_shell();
  if (!shell) return failed(shell.error());
  if (claim) claim->serve((*shell)->proxy());
  auto system = make_system();
  return run_shell(*config, **shell, *system, default_workers(claim), stderr, report_on_screen);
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
