#include "app/workers.h"

#include "app_identity/access.h"
#include "updater/install.h"
#include "updater/release_check.h"

namespace corvantis {

Workers default_workers() {
  return Workers{
      .start_access = start_app_access,
      .start_release_check = start_release_check,
      .start_install = start_update_install,
  };
}

}  // namespace corvantis
