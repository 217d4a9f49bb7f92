// Entry point. For now the shell only validates its service configuration: the window, web view
// and access handshake are built on top of this in the next steps.
#include <cstdio>

#include "app/config.h"

int main() {
  auto config = corvantis::load_service_config();
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().diagnostic.c_str());
    return 1;
  }
  std::printf("Corvantis %s\nservice base URL: %s\ntrusted origin:   %s\n",
              corvantis::APP_VERSION.data(), config->base_url.href().c_str(),
              config->trusted_origin.c_str());
  return 0;
}
