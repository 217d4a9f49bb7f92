// The dispatcher's self-update arms: announcing a release, starting the install, its progress,
// its end, and quitting for the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "../fakes/fake_shell.h"
#include "bridge/dispatcher.h"
#include "bridge/page_bridge.h"

namespace corvantis {
namespace {

struct InstallRun {
  EventLoopProxy proxy;
  std::string installer_url;
  std::string sha256;
};

const ReleaseInfo RELEASE{"0.2.0", "https://files.example/Setup.exe", std::string(64, 'a')};
const ReleaseInfo LATER{"0.3.0", "https://files.example/Setup-3.exe", std::string(64, 'b')};

struct Fixture {
  fakes::FakeWindowShell shell;
  fakes::FakeSystem system;
  EventLoop install_loop;  // stands for the UI loop the install proxy posts to
  ShellState state;
  std::vector<InstallRun> installs;

  Fixture() {
    state.shell = &shell;
    state.system = &system;
    state.retry_proxy = shell.proxy();
    state.install_proxy = install_loop.proxy();
    state.base_url = *parse_url("https://svc.example/");
    state.trusted_origin = "https://svc.example";
    state.main_window = std::move(*shell.create_window({}));
    state.main_web_view = std::make_unique<fakes::FakeWebView>(shell.log, 1);
    state.workers.start_access = [](EventLoopProxy, Url) { ADD_FAILURE() << "no access run"; };
    state.workers.start_install = [this](EventLoopProxy proxy, ReleaseInfo release) {
      installs.push_back(
          {std::move(proxy), std::move(release.installer_url), std::move(release.sha256)});
    };
  }

  std::optional<int> dispatch(AppEvent event) {
    ControlFlow flow;
    flow.exit_code = 99;  // the dispatcher must reset it
    dispatch_event(state, ShellEvent(std::move(event)), flow);
    return flow.exit_code;
  }
  const std::vector<std::string>& scripts() const { return shell.log->scripts; }
};

TEST(DispatcherUpdate, AReleaseBeforeThePageWaitsForTheFirstPageReady) {
  Fixture f;
  EXPECT_FALSE(f.dispatch(UpdateAvailable{RELEASE}));
  EXPECT_TRUE(f.scripts().empty());
  EXPECT_FALSE(f.state.update_announced);
  ASSERT_TRUE(f.state.release);
  EXPECT_EQ(f.state.release->installer_url, RELEASE.installer_url);

  EXPECT_FALSE(f.dispatch(PageReady{}));
  EXPECT_EQ(f.scripts(), std::vector<std::string>{update_available_script("0.2.0")});
  EXPECT_TRUE(f.state.page_ready);
  EXPECT_TRUE(f.state.update_announced);

  // Later loads of the main web view bring nothing back.
  f.dispatch(PageReady{});
  f.dispatch(PageReady{});
  EXPECT_EQ(f.scripts().size(), 1u);
}

// After a silent update that could not start was taken back, the first page is told once; a
// newer release is announced after it as usual.
TEST(DispatcherUpdate, ATakenBackUpdateIsToldOnceOnTheFirstPage) {
  Fixture f;
  int told = 0;
  f.state.revert_notice = "0.2.0";
  f.state.workers.revert_told = [&told] { ++told; };
  EXPECT_FALSE(f.dispatch(UpdateAvailable{LATER}));
  EXPECT_EQ(told, 0);
  f.dispatch(PageReady{});
  EXPECT_EQ(
      f.scripts(),
      (std::vector<std::string>{
          update_error_script(
              "La mise à jour 0.2.0 n’a pas pu démarrer : la version précédente a été rétablie"),
          update_available_script("0.3.0")}));
  EXPECT_EQ(told, 1);
  f.dispatch(PageReady{});
  EXPECT_EQ(f.scripts().size(), 2u);
  EXPECT_EQ(told, 1);
}

TEST(DispatcherUpdate, AReleaseAfterThePageIsAnnouncedAtOnceEveryTime) {
  Fixture f;
  f.dispatch(PageReady{});
  EXPECT_TRUE(f.scripts().empty());  // nothing to announce yet
  f.dispatch(UpdateAvailable{RELEASE});
  EXPECT_EQ(f.scripts(), std::vector<std::string>{update_available_script("0.2.0")});
  // A second release replaces the first and is pushed although one was announced already.
  f.dispatch(UpdateAvailable{LATER});
  EXPECT_EQ(f.scripts(), (std::vector<std::string>{update_available_script("0.2.0"),
                                                   update_available_script("0.3.0")}));
  EXPECT_EQ(f.state.release->sha256, LATER.sha256);
  f.dispatch(PageReady{});
  EXPECT_EQ(f.scripts().size(), 2u);
}

TEST(DispatcherUpdate, InstallStartsOnlyWithAReleaseAndOneAtATime) {
  Fixture f;
  EXPECT_FALSE(f.dispatch(InstallUpdate{}));  // nothing announced: nothing to install
  EXPECT_TRUE(f.installs.empty());
  EXPECT_FALSE(f.state.update_installing);

  f.dispatch(UpdateAvailable{RELEASE});
  EXPECT_FALSE(f.dispatch(InstallUpdate{}));
  ASSERT_EQ(f.installs.size(), 1u);
  EXPECT_EQ(f.installs[0].installer_url, RELEASE.installer_url);
  EXPECT_EQ(f.installs[0].sha256, RELEASE.sha256);
  EXPECT_TRUE(f.state.update_installing);
  ASSERT_TRUE(f.state.release);  // the release stays

  // The worker got a proxy of the install loop.
  ASSERT_TRUE(f.installs[0].proxy.post(QuitForUpdate{}));
  EXPECT_EQ(f.install_loop.drain([](AppEvent&&) { return true; }), 1u);

  f.dispatch(InstallUpdate{});  // a worker runs: ignored
  EXPECT_EQ(f.installs.size(), 1u);

  // A failure clears the flag and shows the message; the next request starts a new worker with
  // the release then stored.
  EXPECT_FALSE(f.dispatch(InstallResult{std::unexpected(std::string("Téléchargement incomplet"))}));
  EXPECT_FALSE(f.state.update_installing);
  EXPECT_EQ(f.scripts().back(), update_error_script("Téléchargement incomplet"));
  f.dispatch(UpdateAvailable{LATER});
  f.dispatch(InstallUpdate{});
  ASSERT_EQ(f.installs.size(), 2u);
  EXPECT_EQ(f.installs[1].installer_url, LATER.installer_url);
  EXPECT_TRUE(f.state.update_installing);
}

TEST(DispatcherUpdate, ProgressIsPushedAsItComes) {
  Fixture f;
  // No flag is looked at: progress is shown even with no install known to run.
  f.dispatch(UpdateProgress{0, std::nullopt});
  f.dispatch(UpdateProgress{65'536, 200'000});
  f.dispatch(UpdateProgress{UINT64_MAX, UINT64_MAX});
  EXPECT_EQ(f.scripts(),
            (std::vector<std::string>{update_progress_script(0, std::nullopt),
                                      update_progress_script(65'536, 200'000),
                                      update_progress_script(UINT64_MAX, UINT64_MAX)}));
  EXPECT_FALSE(f.state.update_installing);
}

TEST(DispatcherUpdate, TheProgramEndsOnceTheInstallerRuns) {
  Fixture f;
  f.dispatch(UpdateAvailable{RELEASE});
  f.dispatch(InstallUpdate{});
  EXPECT_EQ(f.dispatch(InstallResult{}), 0);
  EXPECT_TRUE(f.scripts().empty());
}

TEST(DispatcherUpdate, QuitForUpdateOnlyWithAReleaseStored) {
  Fixture f;
  EXPECT_FALSE(f.dispatch(QuitForUpdate{}));
  f.dispatch(UpdateAvailable{RELEASE});
  // No install needs to have started.
  EXPECT_EQ(f.dispatch(QuitForUpdate{}), 0);
  EXPECT_TRUE(f.installs.empty());

  Fixture installing;
  installing.dispatch(UpdateAvailable{RELEASE});
  installing.dispatch(InstallUpdate{});
  EXPECT_EQ(installing.dispatch(QuitForUpdate{}), 0);
}

// The page is loaded again after its engine failed: it is told what is true of the update, the
// install's latest progress while one runs, the offer otherwise.
TEST(DispatcherUpdate, APageLoadedAgainGetsTheStateThatIsTrue) {
  Fixture f;
  const WindowId main = f.state.main_window->id();
  auto fail_and_reload = [&f, main] {
    ControlFlow flow;
    dispatch_event(f.state, WebViewFailed{.window = main, .unresponsive = false}, flow);
    f.dispatch(PageReady{});
  };
  f.dispatch(PageReady{});
  f.dispatch(UpdateAvailable{RELEASE});
  f.dispatch(InstallUpdate{});
  fail_and_reload();  // before the first progress: the download has started all the same
  EXPECT_EQ(f.scripts().back(), update_progress_script(0, std::nullopt));
  f.dispatch(UpdateProgress{0, 5000});
  f.dispatch(UpdateProgress{2000, 5000});
  fail_and_reload();
  EXPECT_EQ(f.scripts().back(), update_progress_script(2000, 5000));
  f.dispatch(InstallResult{std::unexpected(std::string("Téléchargement incomplet"))});
  fail_and_reload();
  EXPECT_EQ(f.scripts().back(), update_available_script("0.2.0"));
  // Another install starts from nothing.
  f.dispatch(InstallUpdate{});
  fail_and_reload();
  EXPECT_EQ(f.scripts().back(), update_progress_script(0, std::nullopt));
}

// A busy page is left to finish: the engine's repeated "not answering" reports change nothing
// until they have lasted a minute, and reports far apart are separate, short hangs.
TEST(DispatcherUpdate, ABusyPageIsLeftToFinish) {
  Fixture f;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  f.state.clock = [&now] { return now; };
  const WindowId main = f.state.main_window->id();
  f.dispatch(PageReady{});
  auto hung = [&f, main] {
    ControlFlow flow;
    dispatch_event(f.state, WebViewFailed{.window = main, .unresponsive = true}, flow);
  };
  const auto reloads = [&f] {
    return std::count(f.shell.log->events.begin(), f.shell.log->events.end(),
                      "web view 1 reloaded");
  };
  // Separate hangs, each under the limit, over several minutes.
  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k < 5; ++k, now += std::chrono::seconds(5)) hung();
    now += std::chrono::seconds(40);
  }
  EXPECT_EQ(reloads(), 0);
  EXPECT_TRUE(f.state.engine_failures.empty());
  // One that lasts: reported every 5 s, reloaded once the minute is up.
  for (int k = 0; k < 12; ++k, now += std::chrono::seconds(5)) hung();
  EXPECT_EQ(reloads(), 0);
  hung();
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(f.state.engine_failures.size(), 1u);
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

// The checks a running client makes after the start's: once more when the start's found no
// network and an access run then succeeds (once per process), and once a day at a spread time.
TEST(DispatcherUpdate, ARunningClientChecksAgain) {
  Fixture f;
  int checks = 0;
  std::vector<std::chrono::seconds> waits;
  f.state.workers.start_access = [](EventLoopProxy, Url) {};
  f.state.workers.start_release_check = [&checks](EventLoopProxy, Url) { ++checks; };
  f.state.workers.start_release_check_wait = [&waits](EventLoopProxy, std::chrono::seconds delay) {
    waits.push_back(delay);
  };
  std::vector<std::chrono::seconds> spreads = {std::chrono::seconds(17),
                                               std::chrono::seconds(3599)};
  f.state.daily_check_spread = [&spreads] {
    const auto next = spreads.front();
    spreads.erase(spreads.begin());
    return next;
  };
  const auto granted = [] { return AppEvent(AccessResult{std::string("https://svc.example/x")}); };

  // A success with nothing pending checks nothing; one after the start's offline check does.
  f.dispatch(granted());
  EXPECT_EQ(checks, 0);
  f.dispatch(ReleaseCheckOffline{});
  f.dispatch(granted());
  EXPECT_EQ(checks, 1);
  f.dispatch(granted());
  f.dispatch(ReleaseCheckOffline{});  // a later check's: not the start's
  f.dispatch(granted());
  EXPECT_EQ(checks, 1);

  // A day after the loop starts, with its spread, and again a day after each.
  ControlFlow flow;
  dispatch_event(f.state, ShellEvent(LoopStarted{}), flow);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], std::chrono::hours(24) + std::chrono::seconds(17));
  f.dispatch(ReleaseCheckDue{});
  EXPECT_EQ(checks, 2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1], std::chrono::hours(24) + std::chrono::seconds(3599));
}

// The spread is drawn over the whole hour, never past it.
TEST(DispatcherUpdate, TheDailySpreadCoversTheHour) {
  std::chrono::seconds low{DAILY_CHECK_SPREAD}, high{-1};
  for (int i = 0; i < 2000; ++i) {
    const auto spread = random_daily_check_spread();
    low = std::min(low, spread);
    high = std::max(high, spread);
  }
  EXPECT_GE(low.count(), 0);
  EXPECT_LT(low.count(), 300);
  EXPECT_LT(high, DAILY_CHECK_SPREAD);
  EXPECT_GT(high.count(), 3300);
}

}  // namespace
}  // namespace corvantis
