#include "bridge/events.h"

#include <utility>

namespace corvantis {
namespace detail {

struct EventQueue {
  std::mutex mutex;
  std::deque<AppEvent> events;
  bool closed = false;
  EventLoop::Waker waker;
};

}  // namespace detail

EventLoopProxy::EventLoopProxy(std::shared_ptr<detail::EventQueue> queue)
    : queue_(std::move(queue)) {}

std::expected<void, EventLoopClosed> EventLoopProxy::post(AppEvent event) const {
  // Only a moved-from proxy has no queue; it can no longer reach any loop.
  if (!queue_) return std::unexpected(EventLoopClosed{});
  const std::lock_guard lock(queue_->mutex);
  if (queue_->closed) return std::unexpected(EventLoopClosed{});
  const bool was_empty = queue_->events.empty();
  queue_->events.push_back(std::move(event));
  // A non-empty queue was signalled when it stopped being empty. Waking under the lock is what
  // lets close() promise that no waker call is made or still running once it returns.
  if (was_empty && queue_->waker) queue_->waker();
  return {};
}

EventLoop::EventLoop(Waker waker) : queue_(std::make_shared<detail::EventQueue>()) {
  queue_->waker = std::move(waker);
}

EventLoop::~EventLoop() { close(); }

EventLoopProxy EventLoop::proxy() const { return EventLoopProxy(queue_); }

void EventLoop::set_waker(Waker waker) {
  Waker previous;  // declared before the lock so it is destroyed outside it
  const std::lock_guard lock(queue_->mutex);
  if (queue_->closed) return;
  previous = std::exchange(queue_->waker, std::move(waker));
  if (!queue_->events.empty() && queue_->waker) queue_->waker();
}

std::size_t EventLoop::drain(const std::function<bool(AppEvent&&)>& handler) {
  std::size_t delivered = 0;
  for (;;) {
    std::optional<AppEvent> event;
    {
      const std::lock_guard lock(queue_->mutex);
      if (queue_->closed || queue_->events.empty()) break;
      event.emplace(std::move(queue_->events.front()));
      queue_->events.pop_front();
    }
    // Unlocked, so the handler may post or close.
    ++delivered;
    if (!handler(std::move(*event))) break;
  }
  return delivered;
}

void EventLoop::close() {
  // Dropped events and the waker may own arbitrary state; release them outside the lock.
  std::deque<AppEvent> dropped;
  Waker waker;
  const std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  dropped.swap(queue_->events);
  waker.swap(queue_->waker);
}

bool EventLoop::closed() const {
  const std::lock_guard lock(queue_->mutex);
  return queue_->closed;
}

}  // namespace corvantis
