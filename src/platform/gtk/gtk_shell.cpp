#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_contexts.h"
#include "platform/platform_shell.h"
#include "platform/shell_delivery.h"

namespace corvantis {
namespace {

using gtk::GtkShellWindow;

// A GLib source that is ready while posts are waiting. Posters only raise the flag and wake the
// context (the queue's waker runs under its lock); the UI thread lowers it before draining, so a
// post that lands during a drain is either drained by it or raises the flag again.
struct WakeSource {
  GSource base;
  std::atomic<bool> pending;
  void* shell;
};

class GtkWindowShell;

gboolean wake_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<WakeSource*>(source)->pending.load(std::memory_order_acquire);
}

gboolean wake_check(GSource* source) {
  return reinterpret_cast<WakeSource*>(source)->pending.load(std::memory_order_acquire);
}

gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer);

GSourceFuncs WAKE_FUNCS = {wake_prepare, wake_check, wake_dispatch, nullptr, nullptr, nullptr};

class GtkWindowShell final : public WindowShell {
 public:
  GtkWindowShell()
      : ui_thread_(std::this_thread::get_id()),
        delivery_(
            loop_, [this] { source_->pending.store(true, std::memory_order_release); },
            [this] {
              if (main_loop_ != nullptr) g_main_loop_quit(main_loop_);
            }) {
    source_ = reinterpret_cast<WakeSource*>(g_source_new(&WAKE_FUNCS, sizeof(WakeSource)));
    new (&source_->pending) std::atomic<bool>(false);
    source_->shell = this;
    g_source_attach(&source_->base, nullptr);
    loop_.set_waker([source = source_] {
      source->pending.store(true, std::memory_order_release);
      g_main_context_wakeup(g_source_get_context(&source->base));
    });
    // A session that logs out, or a terminal that hangs up, ends the client as a closed window
    // does (status 0, its claim let go), not by the signal; from before the first window, so that
    // no moment of the start is left to the signal's default.
    ending_proxy_ = loop_.proxy();
    const auto on_end = +[](gpointer data) -> gboolean {
      (void)static_cast<EventLoopProxy*>(data)->post(SessionEnding{});
      return G_SOURCE_CONTINUE;
    };
    signal_sources_[0] = g_unix_signal_add(SIGTERM, on_end, &ending_proxy_);
    signal_sources_[1] = g_unix_signal_add(SIGHUP, on_end, &ending_proxy_);
  }

  ~GtkWindowShell() override {
    for (const guint source : signal_sources_) g_source_remove(source);
    // Closing first guarantees no poster is still inside the waker when the source goes.
    loop_.close();
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
  }

  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  EventLoopProxy proxy() override { return loop_.proxy(); }

  std::expected<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override {
    check_thread();
    return std::make_unique<GtkShellWindow>(attributes,
                                            [this](WindowId id) { close_requested(id); });
  }

  std::expected<std::unique_ptr<WebView>, std::string> create_web_view(
      Window& window, const WebViewContext& context, const WebViewSettings& settings,
      WebViewHandlers handlers) override {
    check_thread();
    auto* native = dynamic_cast<GtkShellWindow*>(&window);
    if (native == nullptr) return std::unexpected("not a window of this shell");
    if (gtk_bin_get_child(GTK_BIN(native->native())) != nullptr) {
      return std::unexpected("the window already holds a web view");
    }
    auto profile = contexts_.get(context.data_dir);
    if (!profile) return std::unexpected(profile.error());
    return std::make_unique<gtk::GtkWebView>(
        *native, **profile, settings, std::move(handlers),
        [this, id = native->id()] { delivery_.web_view_failed(id); });
  }

  int run(const std::function<void(ShellEvent&& event, ControlFlow& flow)>& dispatch) override {
    check_thread();
    ControlFlow flow;
    main_loop_ = g_main_loop_new(nullptr, FALSE);
    delivery_.begin(dispatch, flow);
    if (!flow.exit_code) g_main_loop_run(main_loop_);
    g_main_loop_unref(main_loop_);
    main_loop_ = nullptr;
    delivery_.end();
    return flow.exit_code.value_or(1);  // the loop only stops once a code is set
  }

  // Close requests first, then a bounded batch per round of the GLib loop.
  void drain() { delivery_.drain(); }

 private:
  void close_requested(WindowId id) { delivery_.close_requested(id); }

  void check_thread() const {
    if (std::this_thread::get_id() != ui_thread_) {
      std::fputs("corvantis: GTK shell used from a thread other than the UI thread\n", stderr);
      std::abort();
    }
  }

  std::thread::id ui_thread_;
  EventLoop loop_;
  EventLoopProxy ending_proxy_;
  guint signal_sources_[2] = {0, 0};
  WakeSource* source_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  ShellDelivery delivery_;
  gtk::WebContexts contexts_;
};

gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* wake = reinterpret_cast<WakeSource*>(source);
  wake->pending.store(false, std::memory_order_release);
  static_cast<GtkWindowShell*>(wake->shell)->drain();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::expected<std::unique_ptr<WindowShell>, std::string> make_gtk_window_shell() {
  static std::atomic<bool> initialised{false};
  static std::thread::id ui_thread;
  if (!initialised.load()) {
    // Docks and compositors tie windows to the installed desktop entry
    // (com.corvantis.Corvantis.desktop) by these names: the Wayland app id and the X11 WM_CLASS
    // instance come from the program name, the WM_CLASS class (StartupWMClass) from the program
    // class. Fixed here, so a renamed copy or a link still matches.
    g_set_prgname("com.corvantis.Corvantis");
    // In a Wayland session with XWayland (DISPLAY set too) the window goes through X11: Wayland
    // compositors ignore a client's keep-above and its own placement, which the overlay and the
    // centred main window need. Without XWayland GTK falls back to Wayland; GDK_BACKEND, when
    // set, still decides.
    gdk_set_allowed_backends("x11,wayland");
    // The web views paint on the CPU, yet WebKit's DMA-BUF renderer would still build a GL
    // context in this process for the first one (EGL, the software rasteriser, dozens of threads,
    // the engine's start delayed) and shows blank windows on some drivers and Wayland sessions.
    // Set before any thread of ours or the engine's reads the environment; a value the user set
    // decides instead.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    gdk_set_program_class("Corvantis");
    ui_thread = std::this_thread::get_id();
    initialised.store(true);
  } else if (std::this_thread::get_id() != ui_thread) {
    return std::unexpected("GTK was initialised on another thread");
  }
  return std::make_unique<GtkWindowShell>();
}

std::expected<std::unique_ptr<WindowShell>, std::string> make_window_shell() {
  return make_gtk_window_shell();
}

void watch_network(EventLoopProxy proxy) {
  GNetworkMonitor* monitor = g_network_monitor_get_default();  // the process's own, kept
  if (monitor == nullptr) return;
  // Kept for the life of the process, as the monitor is.
  auto* held = new EventLoopProxy(std::move(proxy));
  g_signal_connect(monitor, "network-changed",
                   G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                     if (available)
                       (void)static_cast<EventLoopProxy*>(data)->post(NetworkChanged{});
                   }),
                   held);
}

void show_startup_failure(const std::string& text) {
  // The same shell the client would have had: without a display there is nothing to show on.
  if (!make_gtk_window_shell()) return;
  const std::size_t first_break = text.find('\n');
  const std::string headline = text.substr(0, first_break);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", headline.c_str());
  // In French whatever the system's language, as every other text of the client.
  (void)gtk_dialog_add_button(GTK_DIALOG(dialog), "Fermer", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  if (first_break != std::string::npos) {
    const std::size_t detail = text.find_first_not_of('\n', first_break);
    if (detail != std::string::npos) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               text.c_str() + detail);
    }
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvantis");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace corvantis
