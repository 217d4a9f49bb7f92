#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge/events.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

template <std::size_t I, class T>
constexpr bool kAlternativeIs = std::is_same_v<std::variant_alternative_t<I, AppEvent>, T>;

static_assert(std::variant_size_v<AppEvent> == 18);
static_assert(kAlternativeIs<0, AccessResult> && kAlternativeIs<1, RetryAppAccess> &&
              kAlternativeIs<2, PageReady> && kAlternativeIs<3, OpenOverlay> &&
              kAlternativeIs<4, CloseOverlay> && kAlternativeIs<5, DragOverlay> &&
              kAlternativeIs<6, UpdateAvailable> && kAlternativeIs<7, InstallUpdate> &&
              kAlternativeIs<8, QuitForUpdate> && kAlternativeIs<9, UpdateProgress> &&
              kAlternativeIs<10, InstallResult> && kAlternativeIs<11, ShowMainWindow> &&
              kAlternativeIs<12, ReconnectDue> && kAlternativeIs<13, NetworkChanged> &&
              kAlternativeIs<14, ReleaseCheckOffline> && kAlternativeIs<15, ReleaseCheckDue> &&
              kAlternativeIs<16, PageLoadFailed> && kAlternativeIs<17, SessionEnding>);

// Generous because sanitizer builds on a loaded machine are slow; only a failure waits this long.
constexpr auto kDeadline = 30s;

// A thread stuck inside the code under test can be neither joined nor abandoned safely, so the
// binary stops rather than hang.
template <class T>
T get_within_deadline(std::future<T>& result, const char* what) {
  if (result.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish in time (deadlock?)\n", what);
    std::abort();
  }
  return result.get();
}

// Thread and sequence number travel in an UpdateProgress.
AppEvent numbered(std::uint64_t thread, std::uint64_t sequence) {
  return UpdateProgress{.downloaded = sequence, .total = thread};
}

std::uint64_t sequence_of(const AppEvent& event) {
  const auto* progress = std::get_if<UpdateProgress>(&event);
  return progress ? progress->downloaded : UINT64_MAX;
}

// A minimal UI loop: it sleeps until the waker signals, then drains. It never polls, so a
// missing wake-up shows as a timeout.
class TestLoop {
 public:
  EventLoop::Waker waker() {
    return [this] {
      const std::lock_guard lock(mutex_);
      woken_ = true;
      woken_cv_.notify_one();
    };
  }

  // Runs until `done` holds after a drain; false if the deadline passes first.
  bool run_until(EventLoop& loop, const std::function<bool(AppEvent&&)>& handler,
                 const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!woken_cv_.wait_until(lock, deadline, [this] { return woken_; })) return false;
        woken_ = false;
      }
      loop.drain(handler);
      if (done()) return true;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
};

std::function<bool(AppEvent&&)> collect_into(std::vector<AppEvent>& received) {
  return [&received](AppEvent&& event) {
    received.push_back(std::move(event));
    return true;
  };
}

TEST(EventLoopPosting, ConcurrentPostersLoseNothingAndKeepTheirOrder) {
#ifdef _WIN32
  // Under Wine this stress of the threading library now and then stalls for over 30 s (about one
  // cold run in five) while it passes in 0.3 s otherwise; it runs on Linux, also under TSan.
  GTEST_SKIP() << "a stress of the host's threads: Linux only";
#endif
  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kPerThread = 2000;
  TestLoop ui;
  EventLoop loop(ui.waker());

  std::latch start(kThreads);
  std::vector<std::future<bool>> posters;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    posters.push_back(std::async(std::launch::async, [&start, proxy = loop.proxy(), t] {
      start.arrive_and_wait();
      bool all_posted = true;
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        all_posted &= proxy.post(numbered(t, i)).has_value();
      }
      return all_posted;
    }));
  }

  std::vector<AppEvent> received;
  const bool all_arrived = ui.run_until(loop, collect_into(received),
                                        [&] { return received.size() >= kThreads * kPerThread; });
  for (auto& poster : posters) EXPECT_TRUE(get_within_deadline(poster, "poster"));
  ASSERT_TRUE(all_arrived) << "received " << received.size();
  EXPECT_EQ(loop.drain(collect_into(received)), 0u) << "more events than were posted";

  std::vector<std::uint64_t> next(kThreads, 0);
  for (const AppEvent& event : received) {
    const auto* progress = std::get_if<UpdateProgress>(&event);
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(progress->total.has_value());
    const std::uint64_t thread = *progress->total;
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(progress->downloaded, next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

TEST(EventLoopPosting, EventsPostedBeforeTheLoopRunsArriveInOrderOnceItStarts) {
  const ReleaseInfo release{
      .version = "2.14.0-beta.3",
      .installer_url =
          "https://downloads.example.invalid/corvantis/releases/v2.14.0-beta.3/"
          "Corvantis-Setup-x64.exe",
      .sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  };

  for (const bool waker_at_construction : {true, false}) {
    SCOPED_TRACE(waker_at_construction ? "waker given at construction" : "waker set after posting");
    TestLoop ui;
    EventLoop loop(waker_at_construction ? ui.waker() : EventLoop::Waker{});

    auto early = std::async(std::launch::async, [proxy = loop.proxy(), release] {
      return proxy.post(UpdateAvailable{release}).has_value() &&
             proxy.post(numbered(0, 7)).has_value() && proxy.post(PageReady{}).has_value();
    });
    ASSERT_TRUE(get_within_deadline(early, "early poster"));
    if (!waker_at_construction) loop.set_waker(ui.waker());

    std::vector<AppEvent> received;
    ASSERT_TRUE(ui.run_until(loop, collect_into(received), [&] { return received.size() >= 3; }));
    ASSERT_EQ(received.size(), 3u);
    const auto* update = std::get_if<UpdateAvailable>(&received[0]);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->release.version, release.version);
    EXPECT_EQ(update->release.installer_url, release.installer_url);
    EXPECT_EQ(update->release.sha256, release.sha256);
    EXPECT_EQ(sequence_of(received[1]), 7u);
    EXPECT_TRUE(std::holds_alternative<PageReady>(received[2]));
  }
}

TEST(EventLoopDrain, HandlerReturningFalseStopsAndLeavesTheRestQueued) {
  int wakes = 0;
  EventLoop loop([&wakes] { ++wakes; });
  const EventLoopProxy proxy = loop.proxy();
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(proxy.post(numbered(0, i)));
  EXPECT_EQ(wakes, 1) << "only the post into an empty queue signals";

  std::vector<std::uint64_t> seen;
  const auto record = [&seen](AppEvent&& event) {
    seen.push_back(sequence_of(event));
    return true;
  };
  const auto stop_after_two = [&](AppEvent&& event) {
    return record(std::move(event)) && seen.size() < 2;
  };
  EXPECT_EQ(loop.drain(stop_after_two), 2u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(loop.drain(record), 3u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(EventLoopDrain, EventPostedByAHandlerComesAfterTheOnesAlreadyQueued) {
  EventLoop loop([] {});
  const EventLoopProxy proxy = loop.proxy();
  ASSERT_TRUE(proxy.post(numbered(0, 0)));
  ASSERT_TRUE(proxy.post(numbered(0, 1)));

  // 0 posts into a non-empty queue, 2 into an empty one (which also calls the waker).
  std::vector<std::uint64_t> seen;
  const auto handler = [&](AppEvent&& event) {
    const std::uint64_t sequence = sequence_of(event);
    seen.push_back(sequence);
    if (sequence == 0) {
      EXPECT_TRUE(proxy.post(numbered(0, 2)));
    } else if (sequence == 2) {
      EXPECT_TRUE(proxy.post(numbered(0, 3)));
    }
    return true;
  };
  // On its own thread so that a lock held across the handler ends the run instead of hanging it.
  auto delivered = std::async(std::launch::async, [&] { return loop.drain(handler); });
  EXPECT_EQ(get_within_deadline(delivered, "drain with a posting handler"), 4u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(EventLoopDrain, ClosingFromAHandlerStopsDeliveryAndDropsTheRest) {
  EventLoop loop;
  const EventLoopProxy proxy = loop.proxy();
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(proxy.post(numbered(0, i)));

  std::vector<std::uint64_t> seen;
  const std::size_t delivered = loop.drain([&](AppEvent&& event) {
    seen.push_back(sequence_of(event));
    loop.close();
    return true;
  });
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(proxy.post(numbered(0, 3)).has_value());
  EXPECT_EQ(loop.drain([](AppEvent&&) { return true; }), 0u);
}

TEST(EventLoopEnd, PostsFailWithoutWakingAndPostersCarryOn) {
  struct Ending {
    const char* name;
    void (*end)(std::unique_ptr<EventLoop>&);
  };
  const Ending endings[] = {
      {"close", [](std::unique_ptr<EventLoop>& loop) { loop->close(); }},
      {"destroy", [](std::unique_ptr<EventLoop>& loop) { loop.reset(); }},
  };
  constexpr int kPosters = 3;
  // Bounds a poster whose posts never start failing.
  constexpr std::uint64_t kMaxPostsPerPoster = 1'000'000;

  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    std::atomic<bool> ended = false;
    std::atomic<int> late_wakes = 0;
    std::atomic<bool> first_wake = true;
    std::promise<void> waking;
    auto waker_running = waking.get_future();
    // The first wake-up lingers in the waker while the loop ends. A waker still running after the
    // end is as bad as a late call: the backend may already have destroyed what it signals.
    auto loop = std::make_unique<EventLoop>([&] {
      if (first_wake.exchange(false)) {
        waking.set_value();
        std::this_thread::sleep_for(50ms);
      }
      if (ended.load()) ++late_wakes;
    });
    const EventLoopProxy proxy = loop->proxy();

    std::vector<std::future<bool>> posters;
    for (int t = 0; t < kPosters; ++t) {
      posters.push_back(std::async(std::launch::async, [proxy] {
        for (std::uint64_t i = 0; i < kMaxPostsPerPoster; ++i) {
          if (!proxy.post(PageReady{})) return true;
        }
        return false;
      }));
    }
    ASSERT_EQ(waker_running.wait_for(kDeadline), std::future_status::ready);
    // Queued when the loop ends: must be dropped (and freed, which the leak checker verifies).
    ASSERT_TRUE(proxy.post(AccessResult{std::unexpected(std::string(200, 'x'))}));

    ending.end(loop);
    ended = true;
    if (loop) {
      EXPECT_TRUE(loop->closed());
      EXPECT_EQ(loop->drain([](AppEvent&&) { return true; }), 0u);
    }
    for (auto& poster : posters) EXPECT_TRUE(get_within_deadline(poster, "poster"));
    EXPECT_FALSE(proxy.post(PageReady{}).has_value());
    EXPECT_EQ(late_wakes.load(), 0);
  }
}

}  // namespace
}  // namespace corvantis
