#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "../fakes/fake_shell.h"
#include "bridge/page_bridge.h"

namespace corvantis {
namespace {

struct Started {
  std::string base_url;
};

// A dispatcher state over fakes, with the access runs it starts recorded instead of run.
struct Fixture {
  fakes::FakeWindowShell shell;
  fakes::FakeSystem system;
  ShellState state;
  std::vector<Started> runs;
  fakes::FakeWebView* web_view = nullptr;

  Fixture() {
    state.shell = &shell;
    state.system = &system;
    state.retry_proxy = shell.proxy();
    state.base_url = *parse_url("https://svc.example/base/");
    state.trusted_origin = "https://svc.example";
    state.main_window = std::move(*shell.create_window({}));
    auto view = std::make_unique<fakes::FakeWebView>(shell.log, 1);
    web_view = view.get();
    state.main_web_view = std::move(view);
    state.workers.start_access = [this](EventLoopProxy, Url base) {
      runs.push_back({base.href()});
    };
  }

  ControlFlow dispatch(ShellEvent event) {
    ControlFlow flow;
    flow.exit_code = 99;  // the dispatcher must reset it
    dispatch_event(state, std::move(event), flow);
    return flow;
  }
  const std::vector<std::string>& scripts() const { return shell.log->scripts; }
};

// A failure for want of the network or of the service is tried again by the client itself: after
// a wait that doubles with each such failure in a row, up to a ceiling, or at once when the
// network comes back; one run at a time, and the opening page says so beside its status line. A
// refusal waits for the user; the user's retry and a success make a pending wait void.
TEST(Dispatcher, FailuresForWantOfTheNetworkAreTriedAgainByThemselves) {
  Fixture f;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  f.state.clock = [&now] { return now; };
  std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> waits;
  f.state.workers.start_reconnect_wait = [&](EventLoopProxy, std::chrono::milliseconds delay,
                                             std::uint64_t generation) {
    waits.emplace_back(delay, generation);
  };
  f.state.access_running = true;  // start-up's run
  const auto unreachable = [] {
    return AppEvent(AccessResult{std::unexpected(std::string("accès Corvantis refusé : x")),
                                 AccessTrouble::unanswered});
  };
  f.dispatch(unreachable());
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].first, std::chrono::seconds(5));
  EXPECT_EQ(f.scripts().back(),
            opening_hint_script(opening_hint(AccessTrouble::unanswered, std::chrono::seconds(5))));
  // The network changing before the wait is over starts the run at once; the wait is then void.
  now += std::chrono::seconds(3);
  f.dispatch(AppEvent(NetworkChanged{}));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_NE(std::ranges::find(f.scripts(), opening_hint_script("")), f.scripts().end());
  EXPECT_EQ(f.scripts().back(), retrying_status_script());
  f.dispatch(AppEvent(ReconnectDue{waits[0].second}));
  f.dispatch(AppEvent(NetworkChanged{}));  // a run is working: nothing more
  EXPECT_EQ(f.runs.size(), 1u);

  // Each failure in a row waits twice as long, never longer than the ceiling.
  std::vector<std::chrono::milliseconds> delays;
  for (int failure = 0; failure < 9; ++failure) {
    f.dispatch(unreachable());
    delays.push_back(waits.back().first);
    f.dispatch(AppEvent(ReconnectDue{waits.back().second}));
  }
  using std::chrono::seconds;
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{
                        seconds(10), seconds(20), seconds(40), seconds(80), seconds(160),
                        seconds(300), seconds(300), seconds(300), seconds(300)}));
  EXPECT_EQ(f.runs.size(), 10u);

  // The user's own retry makes the pending wait void; its end starts nothing more.
  f.dispatch(unreachable());
  f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(f.runs.size(), 11u);
  f.dispatch(AppEvent(ReconnectDue{waits.back().second}));
  EXPECT_EQ(f.runs.size(), 11u);
  // A network change that comes right after a run began starts none: a flapping network is no
  // flood.
  f.dispatch(unreachable());
  f.dispatch(AppEvent(NetworkChanged{}));
  EXPECT_EQ(f.runs.size(), 11u);
  now += RECONNECT_NETWORK_GAP;
  f.dispatch(AppEvent(NetworkChanged{}));
  EXPECT_EQ(f.runs.size(), 12u);

  // A refusal waits for the user; a success starts the count again.
  const auto waited = waits.size();
  f.dispatch(
      AppEvent(AccessResult{std::unexpected(std::string("refusé : 403")), AccessTrouble::refused}));
  EXPECT_EQ(waits.size(), waited);
  EXPECT_EQ(f.scripts().back(), opening_hint_script(opening_hint(AccessTrouble::refused, {})));
  f.dispatch(AppEvent(NetworkChanged{}));
  EXPECT_EQ(f.runs.size(), 12u);
  f.dispatch(AppEvent(RetryAppAccess{}));
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/ok")}));
  f.dispatch(AppEvent(PageReady{}));
  EXPECT_EQ(f.state.reconnect_failures, 0);
  f.dispatch(AppEvent(NetworkChanged{}));
  EXPECT_EQ(f.runs.size(), 13u);
}

// What the network itself refuses (its proxy, its interception of TLS) would be refused again on
// the same network: no timer, but another try as soon as the system says the network changed.
TEST(Dispatcher, TheNetworksOwnRefusalsAreTriedAgainOnAnotherNetwork) {
  Fixture f;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  f.state.clock = [&now] { return now; };
  int timers = 0;
  f.state.workers.start_reconnect_wait = [&](EventLoopProxy, std::chrono::milliseconds,
                                             std::uint64_t) { ++timers; };
  f.state.workers.watch_network = [](EventLoopProxy) {};
  for (const auto trouble : {AccessTrouble::certificate, AccessTrouble::proxy_identification,
                             AccessTrouble::proxy_refused}) {
    f.state.access_running = true;
    const auto generation = f.state.reconnect_generation;
    f.dispatch(AppEvent(
        AccessResult{std::unexpected(std::string("accès Corvantis refusé : x")), trouble}));
    EXPECT_EQ(timers, 0);
    EXPECT_EQ(f.scripts().back(), opening_hint_script(opening_hint(trouble, {}, true)));
    // A timer of an earlier wait is void.
    f.dispatch(AppEvent(ReconnectDue{generation}));
    EXPECT_TRUE(f.runs.empty());
    now += RECONNECT_NETWORK_GAP;
    f.dispatch(AppEvent(NetworkChanged{}));
    ASSERT_EQ(f.runs.size(), 1u);
    f.runs.clear();
  }
}

// A service page that cannot be loaded (the exchange page while the network or the service is
// away) never leaves the engine's error page for good: the opening page says so, and the client
// runs the handshake again by itself, the wait growing while the failures go on; a page that
// loads ends the series.
TEST(Dispatcher, AServicePageThatCannotLoadLeadsBackToTheOpeningPage) {
  Fixture f;
  std::vector<std::chrono::milliseconds> waits;
  f.state.workers.start_reconnect_wait = [&](EventLoopProxy, std::chrono::milliseconds delay,
                                             std::uint64_t generation) {
    waits.push_back(delay);
    (void)generation;
  };
  const std::string opening =
      "web view 1 shows " + std::to_string(opening_page_html().size()) + " bytes of html";
  const PageLoadFailed dropped{"Connection terminated unexpectedly", AccessTrouble::unanswered};
  for (int round = 0; round < 2; ++round) {
    f.state.access_running = true;
    f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/exchange?c=1")}));
    ASSERT_TRUE(f.state.exchange_pending);
    const std::size_t mark = f.shell.log->events.size();
    f.dispatch(AppEvent(dropped));
    EXPECT_EQ(f.shell.log->events[mark], opening);
    EXPECT_NE(
        std::ranges::find(f.scripts(), access_error_script(std::string(PAGE_LOAD_FAILED_TEXT) +
                                                           "Connection terminated unexpectedly")),
        f.scripts().end());
    EXPECT_FALSE(f.state.exchange_pending);
    // The client's own try comes once the wait is over.
    f.dispatch(AppEvent(ReconnectDue{f.state.reconnect_generation}));
    EXPECT_EQ(f.runs.size(), static_cast<std::size_t>(round + 1));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5),
                                                           std::chrono::seconds(10)}));
  // On the opening page already, a failure of its own is nobody's: nothing more happens.
  const std::size_t shown = f.shell.log->events.size();
  f.dispatch(AppEvent(dropped));
  EXPECT_EQ(f.shell.log->events.size(), shown);
  // A page that loads ends the series of failures.
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/exchange?c=2")}));
  f.dispatch(AppEvent(PageReady{}));
  EXPECT_EQ(f.state.reconnect_failures, 0);
}

TEST(Dispatcher, AccessResults) {
  Fixture f;
  EXPECT_FALSE(
      f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/x?c=1")})).exit_code);
  EXPECT_EQ(f.shell.log->navigations, std::vector<std::string>{"https://svc.example/x?c=1"});
  EXPECT_TRUE(f.scripts().empty());

  f.dispatch(AppEvent(AccessResult{std::unexpected(std::string("accès Corvantis refusé : x"))}));
  ASSERT_EQ(f.scripts().size(), 1u);
  EXPECT_EQ(f.scripts()[0], access_error_script("accès Corvantis refusé : x"));

  f.web_view->navigation_error = "navigation refused";
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/y")}));
  ASSERT_EQ(f.scripts().size(), 2u);
  EXPECT_EQ(f.scripts()[1], access_error_script("navigation refused"));
}

// The opening page takes retries from any page; a flood of them while a run works (a service
// that never answers) must not pile up runs, each a thread, until none can be made.
TEST(Dispatcher, OneAccessRunAtATime) {
  Fixture f;
  for (int i = 0; i < 400; ++i) f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(f.scripts(), std::vector<std::string>{retrying_status_script()});
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].base_url, "https://svc.example/base/");

  // Its result ends the run: a retry after a failure starts the next one.
  f.dispatch(AppEvent(AccessResult{std::unexpected(std::string("échec"))}));
  f.dispatch(AppEvent(RetryAppAccess{}));
  f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(f.runs.size(), 2u);
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/ok")}));
  EXPECT_EQ(f.shell.log->navigations, std::vector<std::string>{"https://svc.example/ok"});
  f.dispatch(AppEvent(RetryAppAccess{.from_service = true}));
  EXPECT_EQ(f.runs.size(), 3u);

  // The run start-up began counts as working too.
  Fixture started;
  started.state.access_running = true;
  started.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_TRUE(started.runs.empty());
  EXPECT_TRUE(started.scripts().empty());
}

// Only the opening page speaks without being the service, and only while it is what the main web
// view shows: once the exchange page starts loading, and on the service's pages, a retry of no
// web origin (a frame inside them) starts nothing and writes nothing into the page. The
// service's own retry starts a run, and leaves its page's status line alone.
TEST(Dispatcher, ARetryNotOfTheServiceCountsOnlyFromTheOpeningPage) {
  Fixture f;
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/ok")}));
  const std::size_t scripts = f.scripts().size();
  f.dispatch(AppEvent(RetryAppAccess{}));  // the exchange page loads: its frames could be anyone
  EXPECT_TRUE(f.runs.empty());
  f.dispatch(PageReady{});
  for (int i = 0; i < 50; ++i) f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_TRUE(f.runs.empty());
  EXPECT_EQ(f.scripts().size(), scripts);

  f.dispatch(AppEvent(RetryAppAccess{.from_service = true}));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.scripts().size(), scripts) << "a service page's status line was written";

  // The opening page back (a failed run): its retry counts again.
  Fixture opening;
  opening.dispatch(AppEvent(AccessResult{std::unexpected(std::string("refusé"))}));
  opening.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(opening.runs.size(), 1u);
  EXPECT_EQ(opening.scripts().back(), retrying_status_script());
}

TEST(Dispatcher, WindowEventsAndTheEnd) {
  Fixture f;
  f.dispatch(LoopStarted{});
  f.dispatch(LoopStarted{});
  EXPECT_EQ(f.shell.log->focus_calls, 1);

  EXPECT_FALSE(f.dispatch(CloseRequested{f.state.main_window->id() + 1}).exit_code);
  EXPECT_EQ(f.dispatch(CloseRequested{f.state.main_window->id()}).exit_code, 0);
  // With no release known, the update events change nothing.
  for (AppEvent event :
       {AppEvent(PageReady{}), AppEvent(QuitForUpdate{}), AppEvent(InstallUpdate{})}) {
    EXPECT_FALSE(f.dispatch(std::move(event)).exit_code);
  }
  EXPECT_TRUE(f.scripts().empty());
  EXPECT_TRUE(f.runs.empty());
}

// Another start asked to see this client: the main window is presented with that start's token,
// each time, whatever the overlay does, and nothing else happens (no run, no script, no end).
TEST(Dispatcher, AnotherStartPresentsTheMainWindow) {
  Fixture f;
  f.dispatch(LoopStarted{});
  f.shell.log->events.clear();
  EXPECT_FALSE(f.dispatch(AppEvent(ShowMainWindow{})).exit_code);
  f.dispatch(AppEvent(OpenOverlay{}));
  ASSERT_TRUE(f.state.overlay.has_value());
  // The start that asked is told once the window was presented.
  EXPECT_FALSE(
      f.dispatch(AppEvent(ShowMainWindow{"launcher-7_TIME1234",
                                         [&f] { f.shell.log->events.emplace_back("start told"); }}))
          .exit_code);
  const std::string main = std::to_string(f.state.main_window->id());
  EXPECT_EQ(f.shell.log->events.back(), "start told");
  std::vector<std::string> presented;
  std::ranges::copy_if(f.shell.log->events, std::back_inserter(presented),
                       [](const std::string& e) { return e.find("presented") != e.npos; });
  EXPECT_EQ(presented,
            (std::vector<std::string>{"window " + main + " presented",
                                      "window " + main + " presented with launcher-7_TIME1234"}));
  EXPECT_TRUE(f.state.overlay.has_value());
  EXPECT_TRUE(f.runs.empty());
  EXPECT_TRUE(f.scripts().empty());
  EXPECT_EQ(f.shell.log->focus_calls, 1);
}

// The engine process behind the main web view fails: what it showed comes back, and a third
// failure within a minute stops the reloading for the opening page's error and retry button.
TEST(Dispatcher, MainWebViewComesBackAfterItsEngineFails) {
  Fixture f;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  f.state.clock = [&now] { return now; };
  const WindowId main = f.state.main_window->id();
  const std::string opening =
      "web view 1 shows " + std::to_string(opening_page_html().size()) + " bytes of html";
  auto events_since = [&f](std::size_t from) {
    return std::vector<std::string>(f.shell.log->events.begin() + static_cast<long>(from),
                                    f.shell.log->events.end());
  };

  // During access: the opening page again, with its last status.
  f.dispatch(AppEvent(AccessResult{std::unexpected(std::string("refusé"))}));
  std::size_t mark = f.shell.log->events.size();
  f.dispatch(WebViewFailed{main});
  EXPECT_EQ(events_since(mark), std::vector<std::string>{opening});
  EXPECT_EQ(f.scripts().back(), access_error_script("refusé"));

  // The exchange was loading: its address may be spent, a new access run takes its place.
  now += std::chrono::minutes(2);
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/exchange?c=1")}));
  f.dispatch(WebViewFailed{main});
  EXPECT_EQ(f.scripts().back(), retrying_status_script());
  EXPECT_EQ(f.runs.size(), 1u);

  // A service page: reloaded; the update offer is pushed again once it has loaded.
  now += std::chrono::minutes(2);
  f.dispatch(AppEvent(UpdateAvailable{{"0.2.0", "https://svc.example/setup.exe", "ab"}}));
  f.dispatch(AppEvent(PageReady{}));
  const auto offers = [&f] {
    return std::count(f.scripts().begin(), f.scripts().end(), update_available_script("0.2.0"));
  };
  EXPECT_EQ(offers(), 1);
  mark = f.shell.log->events.size();
  f.dispatch(WebViewFailed{main});
  EXPECT_EQ(events_since(mark), std::vector<std::string>{"web view 1 reloaded"});
  f.dispatch(AppEvent(PageReady{}));
  EXPECT_EQ(offers(), 2);

  // Two more within the minute: the third stops the reloading.
  now += std::chrono::seconds(20);
  f.dispatch(WebViewFailed{main});
  now += std::chrono::seconds(20);
  mark = f.shell.log->events.size();
  f.dispatch(WebViewFailed{main});
  EXPECT_EQ(events_since(mark), std::vector<std::string>{opening});
  EXPECT_EQ(f.scripts().back(), access_error_script(ENGINE_FAILED_MESSAGE));
  // Another failure now shows the opening page again rather than reloading it.
  mark = f.shell.log->events.size();
  f.dispatch(WebViewFailed{main});
  EXPECT_EQ(events_since(mark), std::vector<std::string>{opening});
  EXPECT_EQ(f.scripts().back(), access_error_script(ENGINE_FAILED_MESSAGE));

  // Once the run that replaced the spent exchange has ended, a retry starts a new one.
  f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(f.runs.size(), 1u);
  f.dispatch(AppEvent(AccessResult{std::unexpected(std::string("refusé"))}));
  f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(f.runs.size(), 2u);
  // Failures of windows that hold no web view of ours change nothing.
  mark = f.shell.log->events.size();
  EXPECT_FALSE(f.dispatch(WebViewFailed{main + 7}).exit_code);
  EXPECT_TRUE(events_since(mark).empty());
}

// Retrying must not restart a loop of crashes: the failures before a retry still count.
TEST(Dispatcher, ARetryKeepsTheEngineFailureCount) {
  Fixture f;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  f.state.clock = [&now] { return now; };
  const WindowId main = f.state.main_window->id();
  f.dispatch(AppEvent(AccessResult{std::unexpected(std::string("refusé"))}));
  f.dispatch(WebViewFailed{main});
  f.dispatch(WebViewFailed{main});
  f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_NE(f.scripts().back(), access_error_script(ENGINE_FAILED_MESSAGE));
  now += std::chrono::seconds(5);
  f.dispatch(WebViewFailed{main});
  EXPECT_EQ(f.scripts().back(), access_error_script(ENGINE_FAILED_MESSAGE));
  // That run still works: a retry shows it is taken and starts nothing more; its result follows.
  const std::size_t runs = f.runs.size();
  f.dispatch(AppEvent(RetryAppAccess{}));
  f.dispatch(AppEvent(RetryAppAccess{}));
  EXPECT_EQ(f.runs.size(), runs);
  EXPECT_EQ(f.scripts().back(), retrying_status_script());
  f.dispatch(AppEvent(AccessResult{std::string("https://svc.example/ok")}));
  EXPECT_EQ(f.shell.log->navigations.back(), "https://svc.example/ok");
}

}  // namespace
}  // namespace corvantis
