#pragma once
// How a window shell hands a run's dispatcher its events, shared by the backends: one event at a
// time, close requests before queued events, the queue in bounded batches so that window system
// input is never starved, and a wake that lands inside a delivery (a nested system loop) kept for
// after it.
#include <cstddef>
#include <deque>
#include <functional>

#include "platform/window_shell.h"

namespace corvantis {

class ShellDelivery {
 public:
  static constexpr std::size_t BATCH = 64;
  using Dispatch = std::function<void(ShellEvent&& event, ControlFlow& flow)>;

  // `wake` asks the backend's loop to call drain() soon (from the UI thread); `on_exit`, when
  // given, runs once a delivery has set an exit code.
  ShellDelivery(EventLoop& loop, std::function<void()> wake, std::function<void()> on_exit = {});

  // Starts a run: LoopStarted the first time, then a wake for whatever is already waiting.
  void begin(const Dispatch& dispatch, ControlFlow& flow);
  void end();
  bool running() const { return flow_ != nullptr && !flow_->exit_code; }

  // Close requests first, then one batch of queued events; wakes again when the batch was full.
  void drain();
  // Delivered at once unless an event is being handled or no run is going on.
  void close_requested(WindowId id);

 private:
  void deliver(ShellEvent&& event);

  EventLoop& loop_;
  std::function<void()> wake_;
  std::function<void()> on_exit_;
  const Dispatch* dispatch_ = nullptr;
  ControlFlow* flow_ = nullptr;
  bool started_ = false;
  bool delivering_ = false;
  bool wake_deferred_ = false;
  std::deque<WindowId> closes_;
};

}  // namespace corvantis
