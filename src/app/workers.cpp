#include "app/workers.h"

#include <thread>

#include "app_identity/access.h"
#include "platform/platform_shell.h"
#include "release_config.h"
#include "updater/install.h"
#include "updater/release_check.h"
#include "updater/update_policy.h"

namespace corvantis {

Workers default_workers(const std::shared_ptr<InstanceClaim>& claim) {
  LaunchHooks hooks;
  if (claim) {
    // The workers share the claim with start-up: one of them may still be at it while the
    // program ends.
    hooks.before = [claim] { claim->release(); };
    hooks.failed = [claim] { (void)claim->reclaim(); };
  }
  return Workers{
      .start_access = start_app_access,
      // A build that could not run the installer offers none.
      .start_release_check = RELEASE_CHECK_ENABLED ? start_release_check : nullptr,
      .start_install =
          [hooks = std::move(hooks)](EventLoopProxy proxy, ReleaseInfo release) {
            start_update_install(std::move(proxy), std::move(release), {.hooks = hooks});
          },
      .untold_revert = untold_revert,
      .revert_told = mark_revert_told,
      .start_reconnect_wait =
          [](EventLoopProxy proxy, std::chrono::milliseconds delay, std::uint64_t generation) {
            // A thread that only sleeps: a wait made void meanwhile posts what is then ignored.
            std::thread([proxy = std::move(proxy), delay, generation] {
              std::this_thread::sleep_for(delay);
              (void)proxy.post(ReconnectDue{generation});
            }).detach();
          },
      .watch_network = watch_network,
      .start_release_check_wait =
          [](EventLoopProxy proxy, std::chrono::seconds delay) {
            std::thread([proxy = std::move(proxy), delay] {
              std::this_thread::sleep_for(delay);
              (void)proxy.post(ReleaseCheckDue{});
            }).detach();
          },
  };
}

}  // namespace corvantis
