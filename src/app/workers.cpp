#include "app/workers.h"

#include "app_identity/access.h"
#include "release_config.h"
#include "updater/install.h"
#include "updater/release_check.h"

namespace corvantis {

Workers default_workers() {
  return Workers{
      .start_access = start_app_access,
      // A build that could not run the installer offers none.
      .start_release_check = RELEASE_CHECK_ENABLED ? start_release_check : nullptr,
      .start_install = start_update_install,
  };
}

}  // namespace corvantis
