#include "platform/win/webview2_host.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "platform/win/webview2_loader.h"
#include "platform/win/webview2_options.h"
#include "platform/win/webview2_settings.h"
#include "platform/win/win_errors.h"
#include "platform/win/win_window.h"

namespace corvantis::win {
namespace {

using namespace wv2;

// How long start-up waits for the engine to answer one request before giving up on it.
constexpr auto ENGINE_ANSWER_LIMIT = std::chrono::seconds(60);

// A string the engine allocated for us.
std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

// Runs the thread's messages until `done` (the engine answers through them) or the limit.
bool pump_until(const bool& done) {
  const auto deadline = std::chrono::steady_clock::now() + ENGINE_ANSWER_LIMIT;
  MSG message{};
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    while (!done && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;  // only the dispatcher ends the program
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

// The engine's asynchronous answer to one request: its status and the object it made.
template <class T>
struct Answer {
  bool done = false;
  HRESULT status = E_FAIL;
  ComPtr<T> object;

  void take(HRESULT result, T* made) {
    status = result;
    object = ComPtr<T>::retain(made);
    done = true;
  }
  // The object, or the failure status (a time-out reads as ERROR_TIMEOUT).
  std::expected<ComPtr<T>, HRESULT> wait(bool object_required = true) {
    if (!pump_until(done)) return std::unexpected(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    if (FAILED(status)) return std::unexpected(status);
    if (object_required && !object) return std::unexpected(E_FAIL);
    return object;
  }
};

std::string engine_error(std::string_view what, HRESULT status) {
  return "WebView2: " + std::string(what) + " (" + status_hex(static_cast<std::uint32_t>(status)) +
         ")";
}

std::optional<std::pair<unsigned, unsigned>> windows_version() {
  // GetVersionExW answers what the manifest claims; ntdll tells the truth.
  struct VersionInfo {
    ULONG size;
    ULONG major;
    ULONG minor;
    ULONG build;
    ULONG platform;
    WCHAR service_pack[128];
  };
  using RtlGetVersionFunction = LONG(WINAPI*)(VersionInfo*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtl_get_version == nullptr) return std::nullopt;
  VersionInfo info{};
  info.size = sizeof(info);
  if (rtl_get_version(&info) != 0) return std::nullopt;
  return std::pair<unsigned, unsigned>{info.major, info.minor};
}

std::wstring to_wide(std::string_view text) { return widen(text).value_or(std::wstring()); }

// Transparent, or opaque black where the system cannot show a transparent web view.
BackgroundColour clear_background() {
  const auto version = windows_version().value_or(std::pair<unsigned, unsigned>{10, 0});
  return transparent_background(version.first, version.second);
}

// An environment variable of this process, set for as long as the object lives; then it is as it
// was before.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring previous(size, L'\0');
      previous.resize(GetEnvironmentVariableW(name, previous.data(), size));
      previous_ = std::move(previous);
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

class WebView2View final : public WebView {
 public:
  WebView2View(WebView2Host& host, WinWindow& window, std::filesystem::path data_dir,
               WebView2Host::Made made, WebViewSettings settings, WebViewHandlers handlers,
               std::function<void(bool unresponsive)> on_failed)
      : host_(host),
        window_(window),
        data_dir_(std::move(data_dir)),
        controller_(std::move(made.controller)),
        view_(std::move(made.view)),
        settings_(std::move(settings)),
        handlers_(std::move(handlers)),
        on_failed_(std::move(on_failed)) {}

  ~WebView2View() override {
    window_.set_listeners({}, {});
    release_engine();
  }

  WebView2View(const WebView2View&) = delete;
  WebView2View& operator=(const WebView2View&) = delete;

  std::expected<void, std::string> set_up() {
    if (auto ready = prepare(); !ready) return ready;
    if (const auto* html = std::get_if<InitialHtml>(&settings_.initial)) {
      return navigate_to_string(html->html);
    }
    return navigate(std::get<InitialUrl>(settings_.initial).url);
  }

  // Everything but the first document: settings, handlers, scripts, size and visibility.
  std::expected<void, std::string> prepare() {
    const WebViewSettings& settings = settings_;
    // Before anything else takes a round trip to the engine, during which the view is shown.
    if (settings.transparent) {
      if (auto clear = set_transparent_background(); !clear) return clear;
    }
    if (auto applied = apply_settings(settings.user_agent); !applied) return applied;
    if (auto added = add_handlers(); !added) return added;
    if (auto script = add_init_script(ipc_bridge_script()); !script) return script;
    if (!settings.init_script.empty()) {
      if (auto script = add_init_script(settings.init_script); !script) return script;
    }
    window_.set_listeners([this] { follow_window(); },
                          [this] { controller_->MoveFocus(MOVE_FOCUS_PROGRAMMATIC); });
    follow_window();
    controller_->put_IsVisible(TRUE);
    return {};
  }

  void reload() override {
    if (browser_gone_) {
      // A new engine knows nothing of the old document: it is asked for by address.
      if (rebuild() && !last_source_.empty()) (void)navigate(last_source_);
      return;
    }
    (void)view_->Reload();
  }

  void show_html(std::string_view html) override {
    if (browser_gone_ && !rebuild()) return;
    early_scripts_.hold();  // scripts asked for meanwhile belong to the new document
    (void)navigate_to_string(html);
  }

  std::expected<void, std::string> navigate(std::string_view url) override {
    const auto address = widen(url);
    if (!address) return std::unexpected("WebView2: the address is not valid text");
    gate_.expect_navigation();
    const HRESULT status = view_->Navigate(address->c_str());
    if (FAILED(status)) return std::unexpected(engine_error("Navigate", status));
    return {};
  }

  void evaluate_script(std::string_view script) override {
    if (!early_scripts_.admit(script)) return;
    run_script(script);
  }

  void focus() override { controller_->MoveFocus(MOVE_FOCUS_PROGRAMMATIC); }

  std::expected<void, std::string> set_transparent_background() override {
    const auto controller2 = controller_.query<ICoreWebView2Controller2>(IID_Controller2);
    if (!controller2) {
      return std::unexpected("WebView2: this engine cannot set a background colour");
    }
    const BackgroundColour colour = clear_background();
    const HRESULT status =
        controller2->put_DefaultBackgroundColor(Colour{colour.a, colour.r, colour.g, colour.b});
    if (FAILED(status)) return std::unexpected(engine_error("DefaultBackgroundColor", status));
    return {};
  }

 private:
  using Remove = HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(EventToken);

  std::expected<void, std::string> navigate_to_string(std::string_view html) {
    gate_.expect_initial_html();
    const HRESULT status = view_->NavigateToString(to_wide(html).c_str());
    if (FAILED(status)) return std::unexpected(engine_error("NavigateToString", status));
    return {};
  }

  std::expected<void, std::string> apply_settings(const std::string& user_agent) {
    ComPtr<ICoreWebView2Settings> settings;
    HRESULT status = view_->get_Settings(settings.put());
    if (FAILED(status) || !settings) return std::unexpected(engine_error("Settings", status));
    const auto settings3 = settings.query<ICoreWebView2Settings3>(IID_Settings3);
    if (!settings3) return std::unexpected("WebView2: the installed runtime is too old");
    for (const EngineSetting& setting : engine_settings()) {
      const BOOL enabled = setting.enabled ? TRUE : FALSE;
      switch (setting.name) {
        case EngineSwitch::dev_tools: status = settings->put_AreDevToolsEnabled(enabled); break;
        case EngineSwitch::zoom_control:
          status = settings->put_IsZoomControlEnabled(enabled);
          break;
        case EngineSwitch::status_bar: status = settings->put_IsStatusBarEnabled(enabled); break;
        case EngineSwitch::default_context_menus:
          status = settings->put_AreDefaultContextMenusEnabled(enabled);
          break;
        case EngineSwitch::browser_accelerator_keys:
          status = settings3->put_AreBrowserAcceleratorKeysEnabled(enabled);
          break;
      }
      if (FAILED(status)) return std::unexpected(engine_error("Settings", status));
    }
    status = settings3->put_UserAgent(to_wide(user_agent).c_str());
    if (FAILED(status)) return std::unexpected(engine_error("UserAgent", status));
    return {};
  }

  template <class Handler, class Args>
  std::expected<void, std::string> add(const GUID& iid,
                                       HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Handler*,
                                                                                       EventToken*),
                                       Remove remove, std::function<void(Args*)> on_event) {
    auto handler = Callback<Handler, ICoreWebView2*, Args*>::make(
        iid, [on_event = std::move(on_event)](ICoreWebView2*, Args* args) {
          if (args != nullptr) on_event(args);
          return S_OK;
        });
    EventToken token{};
    const HRESULT status = (view_.get()->*add)(handler.get(), &token);
    if (FAILED(status)) return std::unexpected(engine_error("event registration", status));
    registrations_.emplace_back(remove, token);
    return {};
  }

  std::expected<void, std::string> add_handlers() {
    std::expected<void, std::string> result =
        add<IWebMessageReceivedHandler, IWebMessageReceivedEventArgs>(
            IID_WebMessageReceivedHandler, &ICoreWebView2::add_WebMessageReceived,
            &ICoreWebView2::remove_WebMessageReceived,
            [this](IWebMessageReceivedEventArgs* args) { on_message(args); });
    if (result) {
      result = add<INavigationStartingHandler, INavigationStartingEventArgs>(
          IID_NavigationStartingHandler, &ICoreWebView2::add_NavigationStarting,
          &ICoreWebView2::remove_NavigationStarting,
          [this](INavigationStartingEventArgs* args) { on_navigation_starting(args); });
    }
    if (result) {
      result = add<INavigationCompletedHandler, INavigationCompletedEventArgs>(
          IID_NavigationCompletedHandler, &ICoreWebView2::add_NavigationCompleted,
          &ICoreWebView2::remove_NavigationCompleted,
          [this](INavigationCompletedEventArgs* args) { on_navigation_completed(args); });
    }
    if (result) {
      result = add<INewWindowRequestedHandler, INewWindowRequestedEventArgs>(
          IID_NewWindowRequestedHandler, &ICoreWebView2::add_NewWindowRequested,
          &ICoreWebView2::remove_NewWindowRequested,
          [this](INewWindowRequestedEventArgs* args) { on_new_window(args); });
    }
    if (result) {
      result = add<IPermissionRequestedHandler, IPermissionRequestedEventArgs>(
          IID_PermissionRequestedHandler, &ICoreWebView2::add_PermissionRequested,
          &ICoreWebView2::remove_PermissionRequested,
          [this](IPermissionRequestedEventArgs* args) { on_permission(args); });
    }
    if (result) {
      result = add<IProcessFailedHandler, IProcessFailedEventArgs>(
          IID_ProcessFailedHandler, &ICoreWebView2::add_ProcessFailed,
          &ICoreWebView2::remove_ProcessFailed,
          [this](IProcessFailedEventArgs* args) { on_process_failed(args); });
    }
    if (result) result = follow_frames_and_downloads();
    return result;
  }

  // Every frame's own channel, with that frame's document as the source, so window.ipc works in
  // frames as in the top document and each message is judged by who really sent it; and every
  // download, which the engine would otherwise save on its own. Both came with ICoreWebView2_4,
  // which the oldest engine the loader accepts has.
  std::expected<void, std::string> follow_frames_and_downloads() {
    view4_ = view_.query<ICoreWebView2_4>(IID_CoreWebView2_4);
    if (!view4_) return std::unexpected("WebView2: the installed runtime is too old");
    auto handler = Callback<IFrameCreatedHandler, ICoreWebView2*, IFrameCreatedEventArgs*>::make(
        IID_FrameCreatedHandler, [this](ICoreWebView2*, IFrameCreatedEventArgs* args) {
          if (args != nullptr) on_frame_created(args);
          return S_OK;
        });
    HRESULT status = view4_->add_FrameCreated(handler.get(), &frame_created_);
    if (SUCCEEDED(status)) {
      auto downloads =
          Callback<IDownloadStartingHandler, ICoreWebView2*, IDownloadStartingEventArgs*>::make(
              IID_DownloadStartingHandler,
              [this](ICoreWebView2*, IDownloadStartingEventArgs* args) {
                if (args != nullptr) on_download_starting(args);
                return S_OK;
              });
      status = view4_->add_DownloadStarting(downloads.get(), &download_starting_);
      if (FAILED(status)) view4_->remove_FrameCreated(frame_created_);
    }
    if (FAILED(status)) {
      view4_ = {};
      return std::unexpected(engine_error("event registration", status));
    }
    return {};
  }

  void on_frame_created(IFrameCreatedEventArgs* args) {
    ComPtr<ICoreWebView2Frame> frame;
    if (FAILED(args->get_Frame(frame.put())) || !frame) return;
    const auto frame2 = frame.query<ICoreWebView2Frame2>(IID_Frame2);
    if (!frame2) return;
    // The frame holds its handler until it goes; the handler holds only the flag that says
    // whether this web view still exists.
    auto handler =
        Callback<IFrameWebMessageReceivedHandler, ICoreWebView2Frame*,
                 IWebMessageReceivedEventArgs*>::make(IID_FrameWebMessageReceivedHandler,
                                                      [this, alive = alive_](
                                                          ICoreWebView2Frame*,
                                                          IWebMessageReceivedEventArgs* message) {
                                                        if (*alive && message != nullptr) {
                                                          on_message(message, false);
                                                        }
                                                        return S_OK;
                                                      });
    EventToken token{};
    (void)frame2->add_WebMessageReceived(handler.get(), &token);
  }

  // Waits for the engine to take the script, so that the first document already gets it.
  std::expected<void, std::string> add_init_script(std::string_view script) {
    auto answer = std::make_shared<Answer<IUnknown>>();
    auto handler = Callback<IAddScriptCompletedHandler, HRESULT, LPCWSTR>::make(
        IID_AddScriptCompletedHandler, [answer](HRESULT status, LPCWSTR) {
          answer->take(status, nullptr);
          return S_OK;
        });
    constexpr std::string_view CALL = "AddScriptToExecuteOnDocumentCreated";
    const HRESULT status =
        view_->AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), handler.get());
    if (FAILED(status)) return std::unexpected(engine_error(CALL, status));
    if (auto done = answer->wait(false); !done) {
      return std::unexpected(engine_error(CALL, done.error()));
    }
    return {};
  }

  void run_script(std::string_view script) {
    // Fire and forget: the result and any error are dropped.
    auto handler = Callback<IExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make(
        IID_ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
    (void)view_->ExecuteScript(to_wide(script).c_str(), handler.get());
  }

  void follow_window() {
    controller_->put_Bounds(window_.content_bounds());
    controller_->NotifyParentWindowPositionChanged();
  }

  // The view's own channel carries its top-level document's messages; each frame's, its own.
  void on_message(IWebMessageReceivedEventArgs* args, bool main_frame = true) {
    LPWSTR text = nullptr;
    // Only text messages are commands; anything else posted to the channel is dropped.
    if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) return;
    const std::string message = take_string(text);
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) source = nullptr;
    // The engine names the sending document only by its URL, never by its origin: a sandboxed
    // frame at a trusted URL cannot be told from the service's own by it, so a frame's message
    // is marked as one.
    const SourceDocument sender{take_string(source), std::nullopt, main_frame};
    if (handlers_.ipc) handlers_.ipc(sender, message);
  }

  void on_navigation_starting(INavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) uri = nullptr;
    const std::string address = take_string(uri);
    BOOL user_initiated = FALSE;
    if (FAILED(args->get_IsUserInitiated(&user_initiated))) user_initiated = FALSE;
    if (!gate_.decide(address, user_initiated != FALSE, handlers_)) {
      args->put_Cancel(TRUE);
      return;
    }
    if (handlers_.page_load) handlers_.page_load(PageLoadEvent::started, address);
  }

  void on_navigation_completed(INavigationCompletedEventArgs* args) {
    for (const std::string& script : early_scripts_.release()) run_script(script);
    BOOL success = FALSE;
    if (FAILED(args->get_IsSuccess(&success))) success = FALSE;
    if (success == FALSE && handlers_.page_load_failed) {
      int status = 0;
      if (FAILED(args->get_WebErrorStatus(&status))) status = 0;
      if (const auto failure = navigation_failure(status)) {
        LPWSTR source = nullptr;
        if (FAILED(view_->get_Source(&source))) source = nullptr;
        (void)handlers_.page_load_failed(take_string(source), failure->kind, failure->description);
      }
    }
    const auto load = completed_load(success != FALSE);
    if (!load || !handlers_.page_load) return;
    LPWSTR source = nullptr;
    if (FAILED(view_->get_Source(&source))) source = nullptr;
    handlers_.page_load(*load, take_string(source));
  }

  void on_new_window(INewWindowRequestedEventArgs* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) uri = nullptr;
    NewWindowRequest request{take_string(uri), false, ""};
    BOOL user_initiated = FALSE;
    if (SUCCEEDED(args->get_IsUserInitiated(&user_initiated))) {
      request.user_initiated = user_initiated != FALSE;
    }
    // The frame that asked, where the runtime is recent enough to tell; else it stays unknown,
    // which the link policy takes for a document not of the service.
    auto self = ComPtr<INewWindowRequestedEventArgs>::retain(args);
    if (const auto later =
            self.query<INewWindowRequestedEventArgs3>(IID_NewWindowRequestedEventArgs3)) {
      ComPtr<ICoreWebView2FrameInfo> frame;
      if (SUCCEEDED(later->get_OriginalSourceFrameInfo(frame.put())) && frame) {
        LPWSTR source = nullptr;
        if (FAILED(frame->get_Source(&source))) source = nullptr;
        request.opener = take_string(source);
      }
    }
    const bool allow = handlers_.new_window && handlers_.new_window(request);
    if (!allow) args->put_Handled(TRUE);  // handled without a window: the page gets none
  }

  void on_process_failed(IProcessFailedEventArgs* args) {
    int kind = -1;
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    if (kind == PROCESS_FAILED_RENDER_PROCESS_UNRESPONSIVE) {
      if (on_failed_) on_failed_(true);
      return;
    }
    if (!leaves_view_without_document(kind)) return;
    if (kind == PROCESS_FAILED_BROWSER_PROCESS_EXITED && !browser_gone_) {
      // The controller and its engine are dead for good; the next document needs new ones.
      browser_gone_ = true;
      LPWSTR source = nullptr;
      if (SUCCEEDED(view_->get_Source(&source))) last_source_ = take_string(source);
      host_.forget_environment(data_dir_);
    }
    if (on_failed_) on_failed_(false);
  }

  // Lets go of the engine's objects: handlers first, then the controller.
  void release_engine() {
    *alive_ = false;  // frames may outlive this object for a moment; their handlers see it
    if (view4_) {
      view4_->remove_FrameCreated(frame_created_);
      view4_->remove_DownloadStarting(download_starting_);
    }
    view4_ = {};
    if (view_) {
      for (const auto& [remove, token] : registrations_) (view_.get()->*remove)(token);
    }
    registrations_.clear();
    if (controller_) controller_->Close();
    controller_ = {};
    view_ = {};
  }

  // After the browser process ended: a new engine, a new controller in the same window, set up as
  // the first one was. False when the engine cannot be made again; the view then stays empty.
  bool rebuild() {
    window_.set_listeners({}, {});
    release_engine();
    alive_ = std::make_shared<bool>(true);
    auto made = host_.make_controller(window_, data_dir_, settings_.transparent);
    if (!made) return false;
    controller_ = std::move(made->controller);
    view_ = std::move(made->view);
    gate_ = NavigationGate();
    early_scripts_ = EarlyScripts();
    if (!prepare()) {
      release_engine();
      return false;
    }
    browser_gone_ = false;
    return true;
  }

  void on_permission(IPermissionRequestedEventArgs* args) {
    int kind = 0;
    if (FAILED(args->get_PermissionKind(&kind))) return;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) uri = nullptr;
    const std::string requester = take_string(uri);
    if (const auto state = permission_answer(kind, requester, handlers_)) args->put_State(*state);
  }

  // The handler decides before the engine writes anything: refused, the download is cancelled;
  // allowed, it goes to the file the handler made for it, whose end the handler hears of.
  // Handled stays false on purpose: the engine's download bubble is all the user is shown of a
  // saved download (its progress, its file in Downloads, a way to open it); the shell shows
  // nothing of its own. A cancelled download shows no bubble.
  void on_download_starting(IDownloadStartingEventArgs* args) {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    if (FAILED(args->get_DownloadOperation(operation.put())) || !operation) {
      args->put_Cancel(TRUE);
      return;
    }
    LPWSTR uri = nullptr;
    if (FAILED(operation->get_Uri(&uri))) uri = nullptr;
    LPWSTR proposed = nullptr;
    if (FAILED(args->get_ResultFilePath(&proposed))) proposed = nullptr;
    const DownloadRequest request{take_string(uri), proposed_download_name(take_string(proposed))};
    const std::optional<std::filesystem::path> file =
        handlers_.download ? handlers_.download(request) : std::nullopt;
    if (!file) {
      args->put_Cancel(TRUE);
      return;
    }
    if (FAILED(args->put_ResultFilePath(file->c_str()))) {
      args->put_Cancel(TRUE);
      if (handlers_.download_ended) handlers_.download_ended(*file, false);
      return;
    }
    follow_download(operation, *file);
  }

  void follow_download(const ComPtr<ICoreWebView2DownloadOperation>& operation,
                       const std::filesystem::path& file) {
    // An interrupted download may be resumed, so it is followed until it completes; the
    // handler hears of each interruption once.
    struct Followed {
      EventToken token{};
      bool interrupted = false;
    };
    auto followed = std::make_shared<Followed>();
    auto handler = Callback<IStateChangedHandler, ICoreWebView2DownloadOperation*, IUnknown*>::make(
        IID_StateChangedHandler,
        [this, alive = alive_, file, followed](ICoreWebView2DownloadOperation* sender, IUnknown*) {
          int state = DOWNLOAD_STATE_IN_PROGRESS;
          if (sender == nullptr || FAILED(sender->get_State(&state))) return S_OK;
          const auto saved = download_outcome(state);
          const bool told_already = !saved || (!*saved && followed->interrupted);
          followed->interrupted = saved && !*saved;
          if (!told_already && *alive && handlers_.download_ended) {
            handlers_.download_ended(file, *saved);
          }
          // Last: letting go of the handler may end this very object.
          if (saved && *saved) sender->remove_StateChanged(followed->token);
          return S_OK;
        });
    (void)operation->add_StateChanged(handler.get(), &followed->token);
  }

  WebView2Host& host_;
  WinWindow& window_;
  std::filesystem::path data_dir_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  WebViewSettings settings_;
  WebViewHandlers handlers_;
  std::function<void(bool unresponsive)> on_failed_;
  NavigationGate gate_;
  EarlyScripts early_scripts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ComPtr<ICoreWebView2_4> view4_;
  EventToken frame_created_{};
  EventToken download_starting_{};
  bool browser_gone_ = false;
  std::string last_source_;  // the document shown when the browser process ended
  std::vector<std::pair<Remove, EventToken>> registrations_;
};

}  // namespace

WebView2Host::~WebView2Host() = default;

std::expected<CreateEnvironmentFunction, std::string> WebView2Host::loader() {
  if (create_environment_ != nullptr) return create_environment_;
  auto loaded = load_webview2_loader();
  if (!loaded) return std::unexpected(loaded.error());
  loader_module_ = loaded->module;
  create_environment_ = loaded->create_environment;
  return create_environment_;
}

std::expected<ComPtr<ICoreWebView2Environment>, std::string> WebView2Host::environment(
    const std::filesystem::path& data_dir) {
  if (const auto found = environments_.find(data_dir); found != environments_.end()) {
    return found->second;
  }
  auto create = loader();
  if (!create) return std::unexpected(create.error());

  // Shared with the handler: after a time-out the engine may still answer into it.
  auto answer = std::make_shared<Answer<ICoreWebView2Environment>>();
  auto handler = Callback<IEnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>::make(
      IID_EnvironmentCompletedHandler,
      [answer](HRESULT status, ICoreWebView2Environment* environment) {
        answer->take(status, environment);
        return S_OK;
      });
  ComPtr<ICoreWebView2EnvironmentOptions> options = make_environment_options();
  const std::wstring folder = data_dir.native();
  constexpr std::string_view CALL = "no usable runtime (CreateCoreWebView2EnvironmentWithOptions)";
  const HRESULT status = (*create)(nullptr, folder.c_str(), options.get(), handler.get());
  if (FAILED(status)) return std::unexpected(engine_error(CALL, status));
  auto made = answer->wait();
  if (!made) return std::unexpected(engine_error(CALL, made.error()));
  environments_.emplace(data_dir, *made);
  return *made;
}

std::expected<WebView2Host::Made, std::string> WebView2Host::make_controller(
    WinWindow& window, const std::filesystem::path& data_dir, bool transparent) {
  auto environment_made = environment(data_dir);
  if (!environment_made) return std::unexpected(environment_made.error());

  auto answer = std::make_shared<Answer<ICoreWebView2Controller>>();
  auto handler = Callback<IControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
      IID_ControllerCompletedHandler, [answer](HRESULT status, ICoreWebView2Controller* created) {
        answer->take(status, created);
        return S_OK;
      });
  // The engine gives a new controller this background before its first frame; it is kept until
  // the controller exists, and the web views made without it keep the engine's own.
  std::optional<ScopedVariable> clear;
  if (transparent) {
    clear.emplace(BACKGROUND_VARIABLE, background_variable_value(clear_background()));
  }
  const HRESULT status =
      (*environment_made)->CreateCoreWebView2Controller(window.native(), handler.get());
  if (FAILED(status)) return std::unexpected(engine_error("CreateCoreWebView2Controller", status));
  auto made = answer->wait();
  if (!made) return std::unexpected(engine_error("CreateCoreWebView2Controller", made.error()));
  Made result{std::move(*made), {}};
  const HRESULT got = result.controller->get_CoreWebView2(result.view.put());
  if (FAILED(got) || !result.view) {
    result.controller->Close();
    return std::unexpected(engine_error("CoreWebView2", FAILED(got) ? got : E_FAIL));
  }
  return result;
}

std::expected<std::unique_ptr<WebView>, std::string> WebView2Host::create(
    WinWindow& window, const WebViewContext& context, const WebViewSettings& settings,
    WebViewHandlers handlers, std::function<void(bool unresponsive)> on_failed) {
  auto made = make_controller(window, context.data_dir, settings.transparent);
  if (!made) return std::unexpected(made.error());
  auto web_view =
      std::make_unique<WebView2View>(*this, window, context.data_dir, std::move(*made), settings,
                                     std::move(handlers), std::move(on_failed));
  if (auto ready = web_view->set_up(); !ready) return std::unexpected(ready.error());
  return std::unique_ptr<WebView>(std::move(web_view));
}

}  // namespace corvantis::win
