#include "app/main_webview.h"

#include "app_identity/access.h"

#include <algorithm>
#include <utility>

#include "app/downloads.h"
#include "bridge/page_bridge.h"
#include "build_config.h"
#include "net/url.h"
#include "net/utf8.h"
#include "updater/update_policy.h"

namespace corvantis {

namespace {
#ifdef _WIN32
constexpr std::string_view ENGINE_FOLDER = "WebView2";
#else
constexpr std::string_view ENGINE_FOLDER = "WebKit";
#endif
}  // namespace

std::filesystem::path webview_data_dir(const System& system) {
  const auto local_app_data = system.environment("LOCALAPPDATA");
  const std::filesystem::path base =
      local_app_data ? utf8_path(*local_app_data) : system.default_data_dir();
  return base / "Corvantis" / ENGINE_FOLDER;
}

void open_external(System& system, std::string_view url) {
  // Mail, telephone, file, data and custom schemes never reach the operating system.
  const auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return;
  // The address that was judged, as the parser reads it: the raw text may be read otherwise by
  // the browser ("https:\\host", leading blanks, unescaped characters).
  system.open_in_browser(parsed->href());
}

HandOffBudget::HandOffBudget(Clock clock) : clock_(std::move(clock)), counted_(clock_()) {}

bool HandOffBudget::take() {
  const auto now = clock_();
  const std::chrono::duration<double> since = now - counted_;
  left_ = std::min<double>(HAND_OFF_BURST,
                           left_ + since / std::chrono::duration<double>(HAND_OFF_INTERVAL));
  counted_ = now;
  if (left_ < 1) return false;
  left_ -= 1;
  return true;
}

namespace {

// Only web addresses reach the browser, and only while the budget lasts.
void hand_off(System& system, HandOffBudget& budget, std::string_view url) {
  if (is_web_url(url) && budget.take()) open_external(system, url);
}

}  // namespace

bool allow_navigation(System& system, HandOffBudget& budget, std::string_view trusted_origin,
                      std::string_view url) {
  if (is_trusted_url(url, trusted_origin)) return true;
  hand_off(system, budget, url);
  return false;
}

bool handle_new_window(System& system, HandOffBudget& budget, std::string_view trusted_origin,
                       const NewWindowRequest& request) {
  if (request.user_initiated || is_trusted_url(request.opener, trusted_origin)) {
    hand_off(system, budget, request.url);
  }
  return false;
}

void on_page_load(const EventLoopProxy& proxy, std::string_view trusted_origin, PageLoadEvent event,
                  std::string_view url) {
  if (event != PageLoadEvent::finished) return;
  // The window is up and the engine has loaded a page: the start a watching Setup waits for.
  signal_update_started();
  if (is_trusted_url(url, trusted_origin)) (void)proxy.post(PageReady{});
}

bool allow_clipboard_read(std::string_view trusted_origin, const SourceDocument& requester) {
  return is_trusted_document(requester, trusted_origin);
}

WebViewHandlers link_policy_handlers(System& system, const std::string& trusted_origin,
                                     const std::shared_ptr<HandOffBudget>& budget) {
  WebViewHandlers handlers;
  handlers.navigation = [&system, budget, trusted_origin](std::string_view url) {
    return allow_navigation(system, *budget, trusted_origin, url);
  };
  handlers.new_window = [&system, budget, trusted_origin](const NewWindowRequest& request) {
    return handle_new_window(system, *budget, trusted_origin, request);
  };
  handlers.download = [&system, trusted_origin](const DownloadRequest& download) {
    return decide_download(system, trusted_origin, download);
  };
  handlers.download_ended = [&system](const std::filesystem::path& file, bool saved) {
    on_download_ended(system, file, saved);
  };
  return handlers;
}

std::expected<MainWebView, std::string> create_main_webview(
    WindowShell& shell, Window& window, System& system, const ServiceConfig& config,
    EventLoopProxy ipc_proxy, EventLoopProxy load_proxy,
    const std::shared_ptr<HandOffBudget>& hand_offs) {
  const std::filesystem::path folder = webview_data_dir(system);
  if (auto made = system.create_directories(folder); !made) return std::unexpected(made.error());
  WebViewContext context{folder};

  WebViewSettings settings;
  settings.initial = InitialHtml{std::string(opening_page_html())};
  settings.user_agent = std::string(USER_AGENT);
  settings.init_script = std::string(desktop_init_script());

  WebViewHandlers handlers = link_policy_handlers(system, config.trusted_origin, hand_offs);
  handlers.ipc = [proxy = std::move(ipc_proxy), origin = config.trusted_origin](
                     const SourceDocument& source, std::string_view text) {
    handle_main_ipc(proxy, origin, source, text);
  };
  // The service's own pages read what the user copied; other documents get the engine's answer.
  handlers.clipboard_read = [origin = config.trusted_origin](const SourceDocument& requester) {
    return allow_clipboard_read(origin, requester);
  };
  // A service page that cannot be loaded leaves the user a way forward: the opening page and
  // a new access run (an exchange address is spent once asked for). Other sites' are theirs.
  handlers.page_load_failed = [proxy = load_proxy, origin = config.trusted_origin](
                                  std::string_view url, HttpErrorKind kind,
                                  std::string_view description) {
    if (!is_trusted_url(url, origin)) return false;
    (void)proxy.post(PageLoadFailed{std::string(description), access_trouble(kind)});
    return true;
  };
  handlers.page_load = [proxy = std::move(load_proxy), origin = config.trusted_origin](
                           PageLoadEvent event, std::string_view url) {
    on_page_load(proxy, origin, event, url);
  };
  auto web_view = shell.create_web_view(window, context, settings, std::move(handlers));
  if (!web_view) return std::unexpected(web_view.error());
  return MainWebView{std::move(*web_view), std::move(context)};
}

}  // namespace corvantis
