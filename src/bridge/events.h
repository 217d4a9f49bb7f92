#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace corvantis {

// The release found newer than the running version.
struct ReleaseInfo {
  std::string version;        // tag without its leading "v"s, as shown to the user
  std::string installer_url;  // exactly as the release feed gave it
  std::string sha256;         // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;     // the installer's size in bytes, as its publisher signed it
};

// What kept a run from the service, where the user or their administrator can do something
// about it.
enum class AccessTrouble {
  none,           // no trouble of the network or the service (a key or answer fault, success)
  offline,        // the service's name could not be resolved: no network, most likely
  unreachable,    // nobody took the connection
  unanswered,     // no answer, or a status of 500 and above
  refused,        // a status from 400 to 499
  proxy_refused,  // the network's proxy would not open the way to the service
  proxy_identification,  // the network's proxy asks for an identification the client has not
  certificate,           // the certificate presented chains to no trusted root: interception
};

struct AccessResult {
  // Success: the exchange URL. Failure: the French message to show.
  std::expected<std::string, std::string> result;
  AccessTrouble trouble = AccessTrouble::none;
};

// Whether a failure of this kind is worth trying again without the user: a network or a service
// that is away may come back; a refusal waits for the user.
constexpr bool tried_again_by_itself(AccessTrouble trouble) {
  return trouble == AccessTrouble::offline || trouble == AccessTrouble::unreachable ||
         trouble == AccessTrouble::unanswered;
}

// Whether a failure of this kind is tried again when the system says the network changed: the
// network's own refusals (its proxy, its interception of TLS) last as long as that network.
constexpr bool tried_again_on_network_change(AccessTrouble trouble) {
  return tried_again_by_itself(trouble) || trouble == AccessTrouble::proxy_refused ||
         trouble == AccessTrouble::proxy_identification || trouble == AccessTrouble::certificate;
}
struct RetryAppAccess {
  // Asked by one of the service's documents; otherwise by a document of no web origin, which only
  // the opening page may be while it is shown.
  bool from_service = false;
};
struct PageReady {};
struct OpenOverlay {};
struct CloseOverlay {};
struct DragOverlay {};
struct UpdateAvailable {
  ReleaseInfo release;
};
struct InstallUpdate {};
struct QuitForUpdate {};
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct InstallResult {
  // Success: the installer was launched. Failure: the French message to show.
  std::expected<void, std::string> result;
};
// Another start of the program, in this user session, asks to see the running one.
struct ShowMainWindow {
  // What that start's launcher gave it to bring a window forward (a startup notification id or
  // an activation token); empty when none.
  std::string activation_token;
  // Tells that start its request was taken, once the window has been brought forward; empty
  // where the platform's own call already waits for that.
  std::function<void()> taken;
};

// The wait before an access run the client starts by itself is over. `generation` names the
// wait: a later one (or the user's own retry) makes an earlier one void.
struct ReconnectDue {
  std::uint64_t generation = 0;
};
// The system says the network changed: a connection may have come up.
struct NetworkChanged {};
// The release check reached none of its sources for want of the network.
struct ReleaseCheckOffline {};
// Time for the check of a client that has been running for a day.
struct ReleaseCheckDue {};
// A page of the service could not be loaded in the main web view for want of the network or of
// the service: the engine's description, and what kind of trouble it was.
struct PageLoadFailed {
  std::string description;
  AccessTrouble trouble = AccessTrouble::unanswered;
};
// The session asks the program to end (a logout's SIGTERM): as a closed main window does.
struct SessionEnding {};

// Everything that reaches the UI thread. The order of the alternatives is part of the contract.
using AppEvent =
    std::variant<AccessResult, RetryAppAccess, PageReady, OpenOverlay, CloseOverlay, DragOverlay,
                 UpdateAvailable, InstallUpdate, QuitForUpdate, UpdateProgress, InstallResult,
                 ShowMainWindow, ReconnectDue, NetworkChanged, ReleaseCheckOffline, ReleaseCheckDue,
                 PageLoadFailed, SessionEnding>;

struct EventLoopClosed {};

namespace detail {
struct EventQueue;
}

// Posts events to the UI thread's loop from any thread. Cheap to copy; copies may move to other
// threads. A post after the loop has ended fails, and posters are expected to ignore that.
class EventLoopProxy {
 public:
  EventLoopProxy() = default;  // reaches no loop: every post fails
  std::expected<void, EventLoopClosed> post(AppEvent event) const;

 private:
  friend class EventLoop;
  explicit EventLoopProxy(std::shared_ptr<detail::EventQueue> queue);
  std::shared_ptr<detail::EventQueue> queue_;
};

// The UI thread's side of the queue. A backend wires `waker` to its own loop (a GLib source, a
// Win32 posted message) and calls `drain` when woken. Events are delivered one at a time, in the
// order the posts were made, including posts made before the loop started running.
class EventLoop {
 public:
  // Called by a poster, with the queue locked, when the queue goes from empty to non-empty. It must
  // only signal the loop (never block, never touch the queue).
  using Waker = std::function<void()>;

  explicit EventLoop(Waker waker = {});
  ~EventLoop();  // ends the loop: later posts fail
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  EventLoopProxy proxy() const;

  // Replaces the waker; pending events trigger it at once so nothing posted earlier is stranded.
  void set_waker(Waker waker);

  // Delivers the events queued now, and those posted while delivering, one at a time, until the
  // queue is empty or `handler` asks to stop by returning false. Returns how many were delivered.
  // What a stop leaves queued does not wake the loop again; it waits for the next drain.
  std::size_t drain(const std::function<bool(AppEvent&&)>& handler);

  // Ends the loop: queued events are dropped, later posts fail, the waker is never called again.
  void close();
  bool closed() const;

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

}  // namespace corvantis
