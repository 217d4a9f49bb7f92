#pragma once
// What the shell needs of the platform's windowing and its embedded browser engine. One backend
// per platform implements these (GTK + WebKitGTK here, Win32 + WebView2 on Windows); everything
// above them is portable and tested against fakes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/events.h"

#include "net/https_client.h"

namespace corvantis {

using WindowId = std::uint64_t;

struct PhysicalSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A monitor's full rectangle (taskbar and panels included), in physical pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct RgbaImage {
  std::span<const unsigned char> pixels;  // rows top to bottom, 4 bytes per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowAttributes {
  std::string title;
  double inner_width = 800;  // logical units
  double inner_height = 600;
  double min_inner_width = 0;
  double min_inner_height = 0;
  std::optional<RgbaImage> icon;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  // The monitor the window opens on (the one of this rectangle, or the nearest); absent, the
  // system's choice for a new window.
  std::optional<MonitorRect> monitor;
};

class Window {
 public:
  virtual ~Window() = default;  // destroys the native window
  virtual WindowId id() const = 0;
  // The whole frame, borders and title bar included.
  virtual std::expected<PhysicalSize, std::string> outer_size() const = 0;
  // The monitor nearest to the window.
  virtual std::expected<MonitorRect, std::string> current_monitor() const = 0;
  // Moves the frame's top-left corner without resizing, activating or restacking.
  virtual void set_outer_position(PhysicalPosition position) = 0;
  virtual void set_undecorated_shadow(bool shadow) = 0;
  virtual void show() = 0;
  // Brings a visible, not minimized window that is not in front to the foreground.
  virtual void focus() = 0;
  // Shows the window to a user who asked for it from elsewhere (another start of the program):
  // restored if minimized, raised and given the keyboard focus, as far as the system lets a
  // program come forward. `activation_token` is what that start was given for it (see
  // ShowMainWindow); empty when none.
  virtual void present(std::string_view activation_token) = 0;
  // Starts the system's move of the window following the pointer, as a caption press would.
  virtual void begin_drag() = 0;
};

enum class PageLoadEvent { started, finished };

// A document that asks something of the shell, as the engine knows it: never what the page says.
struct SourceDocument {
  std::string url;
  // The document's own security origin (ASCII serialization; "null" when it is opaque, as in a
  // sandboxed frame), where the engine reports it: not every engine does.
  std::optional<std::string> origin;
  // Whether it is the web view's top-level document (a frame's is not).
  bool main_frame = true;
};

// A page asks for a new window.
struct NewWindowRequest {
  std::string url;
  // Whether a user's click or key press led to it, as the engine tells.
  bool user_initiated = false;
  // The URL of the document that asked, as far as the engine tells (WebKitGTK: the request's
  // referrer, which a referrer policy may cut to the origin or leave out; WebView2: the source
  // frame's); empty when unknown.
  std::string opener;
};

// A download the engine is about to save.
struct DownloadRequest {
  std::string url;             // where its bytes come from, after any redirect
  std::string suggested_name;  // the engine's name for it (from the response, else the URL)
};

struct WebViewHandlers {
  // A page's window.ipc.postMessage(text), with the sending document.
  std::function<void(const SourceDocument& source, std::string_view text)> ipc;
  // A top-level navigation about to start (frame navigations never come here): true lets it go.
  std::function<bool(std::string_view url)> navigation;
  // A page asks for a new window: true would let the engine open one.
  std::function<bool(const NewWindowRequest& request)> new_window;
  // Loads of the top-level document; empty when the web view reports none.
  std::function<void(PageLoadEvent event, std::string_view url)> page_load;
  // A top-level load that failed for want of the network or of the server (not one stopped on
  // purpose): the address asked for, what kind of failure the engine reported, and its words.
  // True takes it over: the engine shows no error page of its own.
  std::function<bool(std::string_view url, HttpErrorKind kind, std::string_view description)>
      page_load_failed;
  // A document asks to read the clipboard: true grants it; false, or no handler, leaves the
  // request to the engine's default answer.
  std::function<bool(const SourceDocument& requester)> clipboard_read;
  // Where to save a download: a new empty file made for it, which the engine fills; nothing
  // refuses it. Without a handler every download is refused.
  std::function<std::optional<std::filesystem::path>(const DownloadRequest& download)> download;
  // A download given a file above ended: saved whole (true), or failed or cancelled (false).
  std::function<void(const std::filesystem::path& file, bool saved)> download_ended;
};

// A first document given as text is shown without asking the navigation handler.
struct InitialHtml {
  std::string html;
};
struct InitialUrl {
  std::string url;
};

struct WebViewSettings {
  std::variant<InitialHtml, InitialUrl> initial;
  std::string user_agent;
  std::string init_script;  // runs in every document, frames included, before the page's scripts
  // Clear from its very first frame, as WebView::set_transparent_background makes it: the
  // engine's own opaque default background never shows in a transparent window.
  bool transparent = false;
};

class WebView {
 public:
  virtual ~WebView() = default;  // closes the web view
  virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
  // Fire and forget: the result and any error are dropped.
  virtual void evaluate_script(std::string_view script) = 0;
  virtual void focus() = 0;
  // Fully transparent, or opaque black where the system cannot show transparency.
  virtual std::expected<void, std::string> set_transparent_background() = 0;
  // Loads the current top-level document again (after its engine process failed).
  virtual void reload() = 0;
  // Shows a document given as text, like a first InitialHtml: let through without asking the
  // navigation handler, and scripts evaluated meanwhile wait for it.
  virtual void show_html(std::string_view html) = 0;
};

// The engine profile every web view of the process shares (cookies, storage, signed-in state).
struct WebViewContext {
  std::filesystem::path data_dir;
};

// What the window shell hands the dispatcher.
struct LoopStarted {};  // once, when the loop first runs
struct CloseRequested {
  WindowId window = 0;
};
// The engine process behind the web view of `window` ended (crash, memory limit, killed): the web
// view shows nothing until it loads a document again. Or, `unresponsive`, it still runs but has
// not answered for a while (a busy page); the engine says so again every few seconds meanwhile.
struct WebViewFailed {
  WindowId window = 0;
  bool unresponsive = false;
};
using ShellEvent = std::variant<LoopStarted, CloseRequested, AppEvent, WebViewFailed>;

struct ControlFlow {
  std::optional<int> exit_code;  // set: leave the loop with this code
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual EventLoopProxy proxy() = 0;
  virtual std::expected<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
  virtual std::expected<std::unique_ptr<WebView>, std::string> create_web_view(
      Window& window, const WebViewContext& context, const WebViewSettings& settings,
      WebViewHandlers handlers) = 0;
  // Delivers events to `dispatch` one at a time until it sets an exit code, which is returned.
  virtual int run(const std::function<void(ShellEvent&& event, ControlFlow& flow)>& dispatch) = 0;
};

// Services of the operating system the shell uses.
class System {
 public:
  virtual ~System() = default;
  virtual std::optional<std::string> environment(std::string_view name) const = 0;
  virtual std::filesystem::path temp_dir() const = 0;
  // Where per-user application data goes when LOCALAPPDATA is not set: the temporary folder on
  // Windows (where that variable always exists), the XDG data folder on Linux.
  virtual std::filesystem::path default_data_dir() const = 0;
  // The folder and its missing parents; what it makes, and the folder itself, are the user's alone
  // where the system has such a notion (a looser existing folder is tightened).
  virtual std::expected<void, std::string> create_directories(
      const std::filesystem::path& path) = 0;
  // Hands a web address to the default browser and returns at once; failures are dropped.
  virtual void open_in_browser(std::string_view url) = 0;
  // The user's folder for downloaded files (it may not exist yet).
  virtual std::filesystem::path downloads_dir() const = 0;
  // Makes a new empty file, and any missing parent folder, with the system's usual permissions
  // for the user's own files. False, and nothing touched, when something exists there already.
  virtual std::expected<bool, std::string> create_new_file(const std::filesystem::path& path) = 0;
  // Removes the file if it is empty; anything else is left as it is.
  virtual void remove_if_empty(const std::filesystem::path& path) = 0;
};

}  // namespace corvantis
