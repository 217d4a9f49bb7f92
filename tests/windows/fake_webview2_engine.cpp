// A stand-in for WebView2Loader.dll and the engine behind it, for the host's tests under Wine
// where no WebView2 runtime exists. Like the engine, it answers its asynchronous requests later,
// through the UI thread's messages; it records what the host asks of it and lets a test raise
// the engine's events (exported fake_engine_* functions).
#include <windows.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/webview2_abi.h"

namespace {

using namespace corvantis::win::wv2;

std::wstring engine_log;
void record(const std::wstring& line) { engine_log += line + L"\n"; }

LPWSTR hand_out(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  text.copy(copy, text.size());
  copy[text.size()] = L'\0';
  return copy;
}

// Answers run from a thread timer, so only a message loop on the calling thread delivers them.
std::deque<std::function<void()>> answers;

void CALLBACK answer_one(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  if (answers.empty()) return;
  auto answer = std::move(answers.front());
  answers.pop_front();
  answer();
}

void answer_later(std::function<void()> answer) {
  answers.push_back(std::move(answer));
  SetTimer(nullptr, 0, 1, answer_one);
}

template <class Interface>
class Object : public Interface {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    // The host only asks for the later versions this fake implements in full.
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ULONG references_ = 1;
};

#define NOT_USED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

class Settings final : public Object<ICoreWebView2Settings3> {
 public:
  NOT_USED(get_IsScriptEnabled, BOOL*)
  NOT_USED(put_IsScriptEnabled, BOOL)
  NOT_USED(get_IsWebMessageEnabled, BOOL*)
  NOT_USED(put_IsWebMessageEnabled, BOOL)
  NOT_USED(get_AreDefaultScriptDialogsEnabled, BOOL*)
  NOT_USED(put_AreDefaultScriptDialogsEnabled, BOOL)
  NOT_USED(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override {
    return set(L"status_bar", value);
  }
  NOT_USED(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    return set(L"dev_tools", value);
  }
  NOT_USED(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    return set(L"context_menus", value);
  }
  NOT_USED(get_AreHostObjectsAllowed, BOOL*)
  NOT_USED(put_AreHostObjectsAllowed, BOOL)
  NOT_USED(get_IsZoomControlEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
    return set(L"zoom_control", value);
  }
  NOT_USED(get_IsBuiltInErrorPageEnabled, BOOL*)
  NOT_USED(put_IsBuiltInErrorPageEnabled, BOOL)
  NOT_USED(get_UserAgent, LPWSTR*)
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    record(std::wstring(L"user_agent ") + value);
    return S_OK;
  }
  NOT_USED(get_AreBrowserAcceleratorKeysEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    return set(L"accelerator_keys", value);
  }

 private:
  static HRESULT set(const wchar_t* name, BOOL value) {
    record(std::wstring(L"setting ") + name + (value ? L" on" : L" off"));
    return S_OK;
  }
};

// Event arguments: what a test raises, and what the host answers into them.
struct Event {
  std::wstring uri;
  std::wstring text;
  bool is_string = true;
  BOOL flag = FALSE;  // cancel, handled, success
  int number = 0;     // permission kind
  int state = 0;      // permission state
};

class MessageArgs final : public Object<IWebMessageReceivedEventArgs> {
 public:
  explicit MessageArgs(Event& event) : event_(event) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = hand_out(event_.uri);
    return S_OK;
  }
  NOT_USED(get_WebMessageAsJson, LPWSTR*)
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = nullptr;
    if (!event_.is_string) return E_INVALIDARG;
    *text = hand_out(event_.text);
    return S_OK;
  }

 private:
  Event& event_;
};

class StartingArgs final : public Object<INavigationStartingEventArgs> {
 public:
  explicit StartingArgs(Event& event) : event_(event) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = hand_out(event_.uri);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_IsRedirected, BOOL*)
  NOT_USED(get_RequestHeaders, IUnknown**)
  NOT_USED(get_Cancel, BOOL*)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    event_.flag = cancel;
    return S_OK;
  }
  NOT_USED(get_NavigationId, UINT64*)

 private:
  Event& event_;
};

class CompletedArgs final : public Object<INavigationCompletedEventArgs> {
 public:
  explicit CompletedArgs(Event& event) : event_(event) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = event_.flag;
    return S_OK;
  }
  NOT_USED(get_WebErrorStatus, int*)
  NOT_USED(get_NavigationId, UINT64*)

 private:
  Event& event_;
};

class NewWindowArgs final : public Object<INewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(Event& event) : event_(event) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = hand_out(event_.uri);
    return S_OK;
  }
  NOT_USED(put_NewWindow, ICoreWebView2*)
  NOT_USED(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    event_.flag = handled;
    return S_OK;
  }
  NOT_USED(get_Handled, BOOL*)

 private:
  Event& event_;
};

class PermissionArgs final : public Object<IPermissionRequestedEventArgs> {
 public:
  explicit PermissionArgs(Event& event) : event_(event) {}
  NOT_USED(get_Uri, LPWSTR*)
  HRESULT STDMETHODCALLTYPE get_PermissionKind(int* kind) override {
    *kind = event_.number;
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_State, int*)
  HRESULT STDMETHODCALLTYPE put_State(int state) override {
    event_.state = state;
    return S_OK;
  }

 private:
  Event& event_;
};

template <class Handler>
struct Handlers {
  std::vector<std::pair<std::int64_t, Handler*>> list;
  HRESULT add(Handler* handler, EventToken* token, std::int64_t id) {
    handler->AddRef();
    list.emplace_back(id, handler);
    token->value = id;
    return S_OK;
  }
  HRESULT remove(EventToken token, const wchar_t* name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == token.value) {
        it->second->Release();
        list.erase(it);
        record(std::wstring(L"removed ") + name);
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  template <class Args>
  void raise(ICoreWebView2* sender, Args* args) {
    for (auto& entry : list) entry.second->Invoke(sender, args);
  }
};

class View;
View* current_view = nullptr;

class View final : public Object<ICoreWebView2> {
 public:
  View() { current_view = this; }
  ~View() override {
    if (current_view == this) current_view = nullptr;
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = hand_out(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record(std::wstring(L"navigate ") + uri);
    return std::wstring_view(uri).starts_with(L"https:") ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    record(L"navigate_to_string " + std::to_wstring(std::wstring_view(html).size()) + L" chars");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(INavigationStartingHandler* handler,
                                                   EventToken* token) override {
    return starting.add(handler, token, 1);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) override {
    return starting.remove(token, L"NavigationStarting");
  }
  NOT_USED(add_ContentLoading, IUnknown*, EventToken*)
  NOT_USED(remove_ContentLoading, EventToken)
  NOT_USED(add_SourceChanged, IUnknown*, EventToken*)
  NOT_USED(remove_SourceChanged, EventToken)
  NOT_USED(add_HistoryChanged, IUnknown*, EventToken*)
  NOT_USED(remove_HistoryChanged, EventToken)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(INavigationCompletedHandler* handler,
                                                    EventToken* token) override {
    return completed.add(handler, token, 2);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) override {
    return completed.remove(token, L"NavigationCompleted");
  }
  NOT_USED(add_FrameNavigationStarting, IUnknown*, EventToken*)
  NOT_USED(remove_FrameNavigationStarting, EventToken)
  NOT_USED(add_FrameNavigationCompleted, IUnknown*, EventToken*)
  NOT_USED(remove_FrameNavigationCompleted, EventToken)
  NOT_USED(add_ScriptDialogOpening, IUnknown*, EventToken*)
  NOT_USED(remove_ScriptDialogOpening, EventToken)
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(IPermissionRequestedHandler* handler,
                                                    EventToken* token) override {
    return permissions.add(handler, token, 3);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) override {
    return permissions.remove(token, L"PermissionRequested");
  }
  NOT_USED(add_ProcessFailed, IUnknown*, EventToken*)
  NOT_USED(remove_ProcessFailed, EventToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, IAddScriptCompletedHandler* handler) override {
    record(L"init_script " + std::to_wstring(std::wstring_view(script).size()) + L" chars");
    handler->AddRef();
    answer_later([handler] {
      handler->Invoke(S_OK, L"id");
      handler->Release();
    });
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          IExecuteScriptCompletedHandler* handler) override {
    record(std::wstring(L"execute ") + script);
    if (handler != nullptr) handler->Invoke(S_OK, L"null");
    return S_OK;
  }
  NOT_USED(CapturePreview, int, IStream*, IUnknown*)
  NOT_USED(Reload)
  NOT_USED(PostWebMessageAsJson, LPCWSTR)
  NOT_USED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IWebMessageReceivedHandler* handler,
                                                   EventToken* token) override {
    return messages.add(handler, token, 4);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) override {
    return messages.remove(token, L"WebMessageReceived");
  }
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(INewWindowRequestedHandler* handler,
                                                   EventToken* token) override {
    return new_windows.add(handler, token, 5);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) override {
    return new_windows.remove(token, L"NewWindowRequested");
  }

  std::wstring source_ = L"about:blank";
  Handlers<INavigationStartingHandler> starting;
  Handlers<INavigationCompletedHandler> completed;
  Handlers<IPermissionRequestedHandler> permissions;
  Handlers<IWebMessageReceivedHandler> messages;
  Handlers<INewWindowRequestedHandler> new_windows;
};

class Controller final : public Object<ICoreWebView2Controller2> {
 public:
  Controller() : view_(new View()) {}
  ~Controller() override { view_->Release(); }
  NOT_USED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record(visible ? L"visible" : L"hidden");
    return S_OK;
  }
  NOT_USED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    record(L"bounds " + std::to_wstring(bounds.right - bounds.left) + L"x" +
           std::to_wstring(bounds.bottom - bounds.top));
    return S_OK;
  }
  NOT_USED(get_ZoomFactor, double*)
  NOT_USED(put_ZoomFactor, double)
  NOT_USED(add_ZoomFactorChanged, IUnknown*, EventToken*)
  NOT_USED(remove_ZoomFactorChanged, EventToken)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    record(L"focus");
    return S_OK;
  }
  NOT_USED(add_MoveFocusRequested, IUnknown*, EventToken*)
  NOT_USED(remove_MoveFocusRequested, EventToken)
  NOT_USED(add_GotFocus, IUnknown*, EventToken*)
  NOT_USED(remove_GotFocus, EventToken)
  NOT_USED(add_LostFocus, IUnknown*, EventToken*)
  NOT_USED(remove_LostFocus, EventToken)
  NOT_USED(add_AcceleratorKeyPressed, IUnknown*, EventToken*)
  NOT_USED(remove_AcceleratorKeyPressed, EventToken)
  NOT_USED(get_ParentWindow, HWND*)
  NOT_USED(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(L"closed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override {
    view_->AddRef();
    *web_view = view_;
    return S_OK;
  }
  NOT_USED(get_DefaultBackgroundColor, Colour*)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Colour colour) override {
    record(L"background " + std::to_wstring(colour.a) + L"," + std::to_wstring(colour.r) + L"," +
           std::to_wstring(colour.g) + L"," + std::to_wstring(colour.b));
    return S_OK;
  }

 private:
  View* view_;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, IControllerCompletedHandler* handler) override {
    record(IsWindow(parent) ? L"controller in a window" : L"controller without a window");
    handler->AddRef();
    answer_later([handler] {
      auto* controller = new Controller();
      handler->Invoke(S_OK, controller);
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
};

int environments_made = 0;

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    IEnvironmentCompletedHandler* handler) {
  ++environments_made;
  record(std::wstring(L"environment ") + user_data_folder);
  handler->AddRef();
  answer_later([handler] {
    auto* environment = new Environment();
    handler->Invoke(S_OK, environment);
    environment->Release();
    handler->Release();
  });
  return S_OK;
}

__declspec(dllexport) const wchar_t* fake_engine_log() { return engine_log.c_str(); }
__declspec(dllexport) void fake_engine_clear_log() { engine_log.clear(); }
__declspec(dllexport) int fake_engine_environments() { return environments_made; }

// Each returns what the host answered: cancelled, handled, or the permission state.
__declspec(dllexport) BOOL fake_engine_navigation_starting(const wchar_t* uri) {
  Event event;
  event.uri = uri;
  auto* args = new StartingArgs(event);
  current_view->starting.raise(current_view, args);
  args->Release();
  return event.flag;
}

__declspec(dllexport) void fake_engine_navigation_completed(BOOL success, const wchar_t* source) {
  current_view->source_ = source;
  Event event;
  event.uri = source;
  event.flag = success;
  auto* args = new CompletedArgs(event);
  current_view->completed.raise(current_view, args);
  args->Release();
}

__declspec(dllexport) void fake_engine_web_message(const wchar_t* source, const wchar_t* text,
                                                   BOOL is_string) {
  Event event;
  event.uri = source;
  event.text = text;
  event.is_string = is_string != FALSE;
  auto* args = new MessageArgs(event);
  current_view->messages.raise(current_view, args);
  args->Release();
}

__declspec(dllexport) BOOL fake_engine_new_window(const wchar_t* uri) {
  Event event;
  event.uri = uri;
  auto* args = new NewWindowArgs(event);
  current_view->new_windows.raise(current_view, args);
  args->Release();
  return event.flag;
}

__declspec(dllexport) int fake_engine_permission(int kind) {
  Event event;
  event.number = kind;
  auto* args = new PermissionArgs(event);
  current_view->permissions.raise(current_view, args);
  args->Release();
  return event.state;
}

}  // extern "C"
