#include "platform/gtk/gtk_web_view.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/gtk/gtk_window.h"
#include "platform/linux/staged_download.h"
#ifdef CORVANTIS_DEV_CA_FILE
#include "platform/gtk/dev_ca.h"
#endif

namespace corvantis::gtk {
namespace {

// The kind of a failed load as GIO and WebKit report it; none for what is not the network's or
// the server's (a policy's stop, an unsupported address, a plug-in).
std::optional<HttpErrorKind> network_failure_kind(const GError* error) {
  if (error == nullptr) return std::nullopt;
  if (error->domain == G_RESOLVER_ERROR) return HttpErrorKind::name_not_resolved;
  if (error->domain == G_TLS_ERROR) {
    return error->code == G_TLS_ERROR_BAD_CERTIFICATE ? HttpErrorKind::untrusted_certificate
                                                      : HttpErrorKind::no_answer;
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_PROXY_NEED_AUTH:
      case G_IO_ERROR_PROXY_AUTH_FAILED: return HttpErrorKind::proxy_authentication;
      case G_IO_ERROR_PROXY_NOT_ALLOWED: return HttpErrorKind::proxy_refused;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_PROXY_FAILED: return HttpErrorKind::no_connection;
      case G_IO_ERROR_HOST_NOT_FOUND: return HttpErrorKind::name_not_resolved;
      case G_IO_ERROR_CANCELLED: return std::nullopt;
      default: return HttpErrorKind::no_answer;
    }
  }
  if (error->domain == WEBKIT_NETWORK_ERROR && (error->code == WEBKIT_NETWORK_ERROR_FAILED ||
                                                error->code == WEBKIT_NETWORK_ERROR_TRANSPORT)) {
    return HttpErrorKind::no_answer;
  }
  return std::nullopt;
}

// Names shared with web_extension/corvantis_web_extension.c.
constexpr const char* MESSAGE_IPC = "corvantis.ipc";
constexpr const char* MESSAGE_URI = "corvantis.uri";
constexpr const char* MESSAGE_HELD = "corvantis.held";
constexpr const char* MESSAGE_OWN = "corvantis.own";
constexpr const char* MESSAGE_CLIPBOARD = "corvantis.clipboard";
// Where a WebKitWebView keeps a pointer to the object behind it.
constexpr const char* OWNER_KEY = "corvantis-web-view";
constexpr std::string_view HELD_URI = "corvantis-held:";
constexpr std::size_t APPROVED_KEPT = 8;
// How long a clipboard read that found nobody named waits for its caller's name.
constexpr guint CLIPBOARD_NAME_WAIT_MS = 200;

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// The engine names the document that asked for a window only through the request's referrer:
// the opener's URL, its origin alone, or nothing, as the opener's referrer policy says. A page
// can cut it or leave it out, never make it another document's.
NewWindowRequest new_window_request(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NewWindowRequest asked{request_uri(request),
                         webkit_navigation_action_is_user_gesture(action) != 0, ""};
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer =
      headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (referrer != nullptr) asked.opener = referrer;
  return asked;
}

// What the loader says the request is for. Present once a request went through the loader,
// i.e. on server redirects; absent on the first decision of a navigation.
std::optional<std::string> fetch_destination(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// A download from its start to its end. The engine asks for its destination once the response
// is in, before anything of it is written.
// A clipboard read waiting for its caller's name.
struct GtkWebView::PendingClipboard {
  GtkWebView* owner = nullptr;
  GObjectPtr<WebKitPermissionRequest> request;
  guint source = 0;
};

struct GtkWebView::DownloadWatch {
  GtkWebView* owner = nullptr;  // none once the web view is gone and the download goes on
  GObjectPtr<WebKitDownload> download;
  std::optional<std::filesystem::path> file;  // the handler's, once given
  std::optional<StagedDownload> staged;       // where the engine writes it meanwhile
  bool failed = false;
  std::vector<SignalConnection> connections;
};

std::vector<std::unique_ptr<GtkWebView::DownloadWatch>>& GtkWebView::orphaned_downloads() {
  static std::vector<std::unique_ptr<DownloadWatch>> watches;
  return watches;
}

GtkWebView::GtkWebView(GtkShellWindow& window, EngineProfile& profile,
                       const WebViewSettings& settings, WebViewHandlers handlers,
                       std::function<void()> on_failed)
    : handlers_(std::move(handlers)), on_failed_(std::move(on_failed)) {
  WebKitSettings* engine_settings = webkit_settings_new();
  webkit_settings_set_user_agent(engine_settings, settings.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(engine_settings, FALSE);
  // A script's window.open, with or without a user gesture, reaches the new-window handler, which
  // decides where its address goes; the engine itself never opens a window (see on_create).
  webkit_settings_set_javascript_can_open_windows_automatically(engine_settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(engine_settings, FALSE);
  // The service's pages are flat documents, painted on the CPU without a visible difference and
  // with a quicker start. Compositing them through GL costs the web process its GL driver (without
  // a GPU, a software rasteriser and its compiler): about 100 MB of the ~270 MB an idle app page
  // takes. WebGL stays available to pages; GL comes in when a page asks for it.
  webkit_settings_set_hardware_acceleration_policy(engine_settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!settings.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(settings.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // A related view shares its peer's web process (and with it the profile's context); its own
  // settings and scripts still apply to it alone.
  const auto peer = profile.process_peer();
  view_ = GObjectPtr<GtkWidget>::retain(GTK_WIDGET(
      peer ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer.get(), "settings",
                          engine_settings, "user-content-manager", content, nullptr)
           : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", profile.context(), "settings",
                          engine_settings, "user-content-manager", content, nullptr)));
  g_object_unref(content);
  g_object_unref(engine_settings);
  profile.add_view(view());
  g_object_set_data(G_OBJECT(view_.get()), OWNER_KEY, this);

  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    connections_.emplace_back(instance, signal, callback, this);
  };
  connect(view_.get(), "decide-policy", G_CALLBACK(&GtkWebView::on_decide_policy));
  connect(view_.get(), "create", G_CALLBACK(&GtkWebView::on_create));
  connect(view_.get(), "load-changed", G_CALLBACK(&GtkWebView::on_load_changed));
  connect(view_.get(), "load-failed", G_CALLBACK(&GtkWebView::on_load_failed));
  connect(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(&GtkWebView::on_tls_errors));
  connect(view_.get(), "user-message-received", G_CALLBACK(&GtkWebView::on_user_message));
  connect(view_.get(), "permission-request", G_CALLBACK(&GtkWebView::on_permission));
  connect(view_.get(), "web-process-terminated",
          G_CALLBACK(&GtkWebView::on_web_process_terminated));

  // Clear before it is first drawn, not once it has shown the engine's white.
  if (settings.transparent) (void)set_transparent_background();
  gtk_container_add(GTK_CONTAINER(window.native()), view_.get());
  gtk_widget_show(view_.get());

  if (const auto* html = std::get_if<InitialHtml>(&settings.initial)) {
    show_html(html->html);
  } else {
    (void)navigate(std::get<InitialUrl>(settings.initial).url);
  }
}

GtkWebView::~GtkWebView() {
  connections_.clear();
  // Reads still to be decided are refused with the view.
  for (const auto& pending : std::exchange(pending_clipboard_, {})) {
    if (pending->source != 0) g_source_remove(pending->source);
    webkit_permission_request_deny(pending->request.get());
  }
  // A download still waiting for its destination would get the engine's own once nobody
  // answers: it is stopped. One that has its file goes on into it.
  for (auto& watch : std::exchange(downloads_, {})) {
    if (!watch->file) {
      watch->connections.clear();
      webkit_download_cancel(watch->download.get());
      continue;
    }
    watch->owner = nullptr;
    orphaned_downloads().push_back(std::move(watch));
  }
  g_object_set_data(G_OBJECT(view_.get()), OWNER_KEY, nullptr);
  webkit_web_view_stop_loading(view());
  gtk_widget_destroy(view_.get());  // also takes it out of its window
}

std::expected<void, std::string> GtkWebView::navigate(std::string_view url) {
  const std::string address(url);
  ++loads_asked_;
  webkit_web_view_load_uri(view(), address.c_str());
  // The engine's own spelling of the address, as its decision will carry it.
  const char* pending = webkit_web_view_get_uri(view());
  issued_uris_.push_back(pending != nullptr && *pending != '\0' ? pending : address);
  return {};
}

void GtkWebView::evaluate_script(std::string_view script) {
  if (!first_document_loaded_) {
    early_scripts_.emplace_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::focus() { gtk_widget_grab_focus(view_.get()); }

void GtkWebView::reload() {
  // The document being shown again is a top-level load of ours.
  const char* uri = webkit_web_view_get_uri(view());
  if (uri != nullptr && *uri != '\0') issued_uris_.emplace_back(uri);
  ++loads_asked_;
  webkit_web_view_reload(view());
}

void GtkWebView::show_html(std::string_view html) {
  initial_html_uri_ = "about:blank";
  first_document_loaded_ = false;  // scripts wait for this document, not the one before
  const std::string text(html);
  ++loads_asked_;
  webkit_web_view_load_html(view(), text.c_str(), nullptr);
}

void GtkWebView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Ended on our own request is no failure.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Whatever the dead process last said about its document no longer holds.
  self->page_uri_.clear();
  if (self->on_failed_) self->on_failed_();
}

std::expected<void, std::string> GtkWebView::set_transparent_background() {
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view(), &clear);
  return {};
}

void GtkWebView::remember_approved(std::string uri) {
  approved_uris_.push_back(std::move(uri));
  while (approved_uris_.size() > APPROVED_KEPT) approved_uris_.pop_front();
}

bool GtkWebView::take_approved(const std::string& uri) {
  const auto found = std::find(approved_uris_.begin(), approved_uris_.end(), uri);
  if (found == approved_uris_.end()) return false;
  approved_uris_.erase(found);
  return true;
}

bool GtkWebView::consult_top_level(const std::string& uri) const {
  return !handlers_.navigation || handlers_.navigation(uri);
}

// WebKitGTK 4.1 asks the same question for the top document and for every frame, and tells
// neither apart. What does tell them apart:
// - the loads this object started (navigate, the first page) are top-level;
// - a redirected request carries the loader's Sec-Fetch-Dest: "document" only for the top
//   document ("iframe", "frame", "object"... otherwise);
// - any other navigation is let through here; if it turns out to be the top document's (its load
//   starts, which frame loads never report) the handler is asked then, and a refusal stops the
//   load before anything of it is shown. Should it go to another origin than the document shown,
//   the web process extension has held its first request back meanwhile (see on_held).
bool GtkWebView::decide_navigation(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = request_uri(request);
  auto* policy = WEBKIT_POLICY_DECISION(decision);
  // Error pages start without a decision; anything decided is a real navigation.
  error_page_uri_.reset();

  if (initial_html_uri_ && uri == *initial_html_uri_) {
    initial_html_uri_.reset();
    remember_approved(uri);
    webkit_policy_decision_use(policy);
    return true;
  }
  if (load_again_uri_ == uri && !webkit_navigation_action_is_redirect(action)) {
    webkit_policy_decision_use(policy);
    return true;
  }
  bool top_level = false;
  bool ours = false;
  if (const auto destination = fetch_destination(request)) {
    if (*destination != "document") {
      webkit_policy_decision_use(policy);
      return true;
    }
    top_level = true;
  } else if (const auto issued = std::find(issued_uris_.begin(), issued_uris_.end(), uri);
             issued != issued_uris_.end()) {
    issued_uris_.erase(issued);
    top_level = true;
    ours = true;
  }
  if (!top_level) {
    webkit_policy_decision_use(policy);
    return true;
  }
  if (!consult_top_level(uri)) {
    if (ours && loads_asked_ > 0) --loads_asked_;  // it never starts
    webkit_policy_decision_ignore(policy);
    return true;
  }
  if (!webkit_navigation_action_is_redirect(action)) remember_approved(uri);
  webkit_policy_decision_use(policy);
  return true;
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return self->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // This backend never lets the engine open windows of its own; the handler opens what it
      // wants elsewhere.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (self->handlers_.new_window) (void)self->handlers_.new_window(new_window_request(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (self->refused_ && webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (self->handlers_.new_window) (void)self->handlers_.new_window(new_window_request(action));
  return nullptr;
}

// The web process held back a top-level request before sending anything of it: one the page
// started to another origin than its own, or a redirect the engine asked nobody about (see the
// extension). Its load fails without an error page. The handler hears of each navigation once:
// a held first request belongs to a load that started, and was asked about then; a held redirect
// is asked about here. What the handler allows, this object loads again as a plain GET (a form's
// data does not follow).
void GtkWebView::on_held(const std::string& uri, const std::string& redirected_from) {
  if (!redirected_from.empty()) {
    if (provisional_ && consult_top_level(uri)) load_again(uri);
    return;
  }
  if (!answer_ || answer_->uri != uri) return;  // no top-level load of it started
  const Answer answer = *answer_;
  answer_.reset();
  if (answer.allowed && !answer.again) load_again(uri);
}

void GtkWebView::load_again(const std::string& uri) {
  load_again_uri_ = uri;
  ++loads_asked_;
  // Fetch metadata marks it as ours to the extension, except for plain http to hosts the engine
  // deems not trustworthy: for those the extension is told, ahead of the load.
  webkit_web_view_send_message_to_page(
      view(), webkit_user_message_new(MESSAGE_OWN, g_variant_new("(s)", uri.c_str())), nullptr,
      nullptr, nullptr);
  webkit_web_view_load_uri(view(), uri.c_str());
}

void GtkWebView::load_started() {
  refused_ = false;
  failed_ = false;
  provisional_ = true;
  answer_.reset();
  issued_uris_.clear();  // their decisions are past
  loads_asked_ = 0;      // this load is the last one asked for, or one that came after it
  const char* engine_uri = webkit_web_view_get_uri(view());
  // The web process reports the new address before the start itself; the view's own property
  // only follows later for loads the page started.
  const std::string uri = !page_uri_.empty() ? page_uri_ : (engine_uri ? engine_uri : "");
  swallowing_error_page_ = error_page_uri_ && *error_page_uri_ == uri;
  error_page_uri_.reset();
  if (swallowing_error_page_) return;
  const bool again = std::exchange(load_again_uri_, std::nullopt) == uri;
  const bool allowed = again || take_approved(uri) || consult_top_level(uri);
  answer_ = Answer{uri, allowed, again};
  if (!allowed) {
    refused_ = true;
    webkit_web_view_stop_loading(view());
    return;
  }
  if (handlers_.page_load) handlers_.page_load(PageLoadEvent::started, uri);
}

void GtkWebView::load_finished() {
  // The document on its way out finished before the load asked for after it started: the
  // engine already gives the next address as the view's, and scripts for the next document
  // would die with this one. Only the next load's end counts.
  if (loads_asked_ > 0) {
    failed_ = false;
    failed_uri_.reset();
    return;
  }
  if (failed_) {
    // The failed load's own end; WebKit may follow with an error page for the same address.
    failed_ = false;
    error_page_uri_ = std::exchange(failed_uri_, std::nullopt);
    return;
  }
  if (swallowing_error_page_ || refused_) {
    swallowing_error_page_ = false;
    return;
  }
  const char* uri = webkit_web_view_get_uri(view());
  if (handlers_.page_load) handlers_.page_load(PageLoadEvent::finished, uri != nullptr ? uri : "");
}

void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->load_started();
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    self->provisional_ = false;
    self->answer_.reset();
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    self->load_finished();
    if (!self->first_document_loaded_ && self->loads_asked_ == 0) {
      self->first_document_loaded_ = true;
      for (const std::string& script : std::exchange(self->early_scripts_, {})) {
        self->evaluate_script(script);
      }
    }
  }
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                    gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  self->failed_ = true;
  // Stopped on purpose, or held back by the web process: keep the page, no error page.
  if (self->refused_ || (uri != nullptr && uri == HELD_URI)) return TRUE;
  // The failures WebKit shows no error page for (as its default handler decides).
  const bool silent =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  // Taken over by the shell (it shows its opening page instead): no error page follows.
  if (const auto kind = silent ? std::nullopt : network_failure_kind(error);
      kind && uri != nullptr && self->handlers_.page_load_failed &&
      self->handlers_.page_load_failed(uri, *kind,
                                       error->message != nullptr ? error->message : "")) {
    return TRUE;
  }
  if (!silent && uri != nullptr) self->failed_uri_ = uri;
  return FALSE;
}

gboolean GtkWebView::on_tls_errors(WebKitWebView* view, const char* uri,
                                   GTlsCertificate* certificate, GTlsCertificateFlags,
                                   gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
#ifdef CORVANTIS_DEV_CA_FILE
  if (uri != nullptr && certificate != nullptr && signed_by_dev_ca(certificate, uri)) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed != nullptr) {
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                        certificate, g_uri_get_host(parsed));
      g_uri_unref(parsed);
      self->failed_ = true;  // the refused attempt ends without an error page
      // The handler already let this address through; the retry is the same navigation.
      self->remember_approved(uri);
      webkit_web_view_load_uri(view, uri);
      return TRUE;
    }
  }
#else
  (void)view;
  (void)uri;
  (void)certificate;
#endif
  (void)self;
  return FALSE;  // load-failed follows, then WebKit's error page
}

gboolean GtkWebView::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (name == nullptr || parameters == nullptr) return FALSE;
  if (std::strcmp(name, MESSAGE_IPC) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssbs)"))) {
    const char* text = nullptr;
    const char* uri = nullptr;
    gboolean main_frame = FALSE;
    const char* origin = nullptr;
    g_variant_get(parameters, "(&s&sb&s)", &text, &uri, &main_frame, &origin);
    if (self->handlers_.ipc) self->handlers_.ipc(SourceDocument{uri, origin}, text);
    return TRUE;
  }
  if (std::strcmp(name, MESSAGE_CLIPBOARD) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    const char* uri = nullptr;
    const char* origin = nullptr;
    g_variant_get(parameters, "(&s&s)", &uri, &origin);
    self->clipboard_reader_ = SourceDocument{uri, origin};
    // A read that overtook its caller's name is decided now that the name is in.
    if (*uri != '\0') self->decide_first_pending_clipboard();
    return TRUE;
  }
  if (std::strcmp(name, MESSAGE_HELD) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    const char* uri = nullptr;
    const char* redirected_from = nullptr;
    g_variant_get(parameters, "(&s&s)", &uri, &redirected_from);
    self->on_held(uri, redirected_from);
    return TRUE;
  }
  if (std::strcmp(name, MESSAGE_URI) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const char* uri = nullptr;
    g_variant_get(parameters, "(&s)", &uri);
    self->page_uri_ = uri;
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWebView::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                   gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default
  // The web process names every caller of a clipboard read just before the call, and nobody once
  // it has returned; but the engine's request is synchronous and may arrive ahead of the name.
  // A request that finds nobody named waits for the next name, for a moment at most.
  if (self->clipboard_reader_ && !self->clipboard_reader_->url.empty()) {
    decide_clipboard_read(self, request);
    return TRUE;
  }
  auto pending = std::make_unique<PendingClipboard>();
  pending->owner = self;
  pending->request = GObjectPtr<WebKitPermissionRequest>::retain(request);
  PendingClipboard* raw = pending.get();
  self->pending_clipboard_.push_back(std::move(pending));
  raw->source = g_timeout_add(CLIPBOARD_NAME_WAIT_MS, &GtkWebView::on_clipboard_wait_over, raw);
  return TRUE;
}

// Each name serves once: the next read is named anew.
void GtkWebView::decide_clipboard_read(GtkWebView* self, WebKitPermissionRequest* request) {
  const auto reader = std::exchange(self->clipboard_reader_, std::nullopt);
  if (reader && self->handlers_.clipboard_read && self->handlers_.clipboard_read(*reader)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);  // what the engine answers by default
  }
}

// The oldest waiting request is decided with what is named now, and goes.
void GtkWebView::decide_first_pending_clipboard() {
  if (pending_clipboard_.empty()) return;
  auto pending = std::move(pending_clipboard_.front());
  pending_clipboard_.erase(pending_clipboard_.begin());
  g_source_remove(pending->source);
  decide_clipboard_read(this, pending->request.get());
}

gboolean GtkWebView::on_clipboard_wait_over(gpointer data) {
  auto* pending = static_cast<PendingClipboard*>(data);
  GtkWebView* self = pending->owner;
  pending->source = 0;  // this timeout ends with its return
  const auto found = std::ranges::find_if(
      self->pending_clipboard_, [pending](const auto& each) { return each.get() == pending; });
  if (found != self->pending_clipboard_.end()) {
    auto held = std::move(*found);
    self->pending_clipboard_.erase(found);
    decide_clipboard_read(self, held->request.get());
  }
  return G_SOURCE_REMOVE;
}

GtkWebView* GtkWebView::owning(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  return static_cast<GtkWebView*>(g_object_get_data(G_OBJECT(view), OWNER_KEY));
}

void GtkWebView::take_download(WebKitDownload* download) {
  auto watch = std::make_unique<DownloadWatch>();
  watch->owner = this;
  watch->download = GObjectPtr<WebKitDownload>::retain(download);
  DownloadWatch* raw = watch.get();
  raw->connections.emplace_back(download, "decide-destination",
                                G_CALLBACK(&GtkWebView::on_decide_destination), raw);
  raw->connections.emplace_back(download, "failed", G_CALLBACK(&GtkWebView::on_download_failed),
                                raw);
  raw->connections.emplace_back(download, "finished", G_CALLBACK(&GtkWebView::on_download_finished),
                                raw);
  downloads_.push_back(std::move(watch));
}

gboolean GtkWebView::on_decide_destination(WebKitDownload* download, const char* suggested_name,
                                           gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  const WebViewHandlers& handlers = watch->owner->handlers_;
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* response_uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  DownloadRequest request{
      response_uri != nullptr ? response_uri : request_uri(webkit_download_get_request(download)),
      suggested_name != nullptr ? suggested_name : ""};
  if (handlers.download) watch->file = handlers.download(request);
  if (watch->file) {
    if (auto staged = StagedDownload::begin(*watch->file)) {
      watch->staged = std::move(*staged);
    } else {
      watch->failed = true;  // ends as a download that was not saved: its empty file goes
    }
  }
  gchar* destination =
      watch->staged ? g_filename_to_uri(watch->staged->destination().c_str(), nullptr, nullptr)
                    : nullptr;
  if (destination == nullptr) {
    // Left undecided, the engine would pick a folder itself: refused downloads are stopped here,
    // before a byte is written. Cancelling may end the watch at once: nothing of it is used after.
    watch->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // Nothing is there to replace: the name is new in a folder just made.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, destination);
  g_free(destination);
  return TRUE;
}

void GtkWebView::on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadWatch*>(data)->failed = true;
}

void GtkWebView::on_download_finished(WebKitDownload*, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  GtkWebView* self = watch->owner;
  const std::optional<std::filesystem::path> file = watch->file;
  bool saved = !watch->failed;
  if (saved && watch->staged) saved = watch->staged->finish().has_value();
  watch->staged.reset();  // its folder goes now, with what a failed transfer left there
  auto& watches = self != nullptr ? self->downloads_ : orphaned_downloads();
  std::erase_if(watches, [watch](const auto& each) { return each.get() == watch; });
  if (self != nullptr && file && self->handlers_.download_ended) {
    self->handlers_.download_ended(*file, saved);
  }
}

}  // namespace corvantis::gtk
