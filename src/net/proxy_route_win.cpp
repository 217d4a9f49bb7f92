// The system's proxy for a URL on Windows, as WinHTTP's automatic proxy finds it: the user's
// settings (the ones the engine's pages follow too), then, where they ask for it, WPAD and the
// PAC script, whose list of proxies is tried in order.
#include <windows.h>
#include <winhttp.h>

#include <cwctype>
#include <memory>
#include <string_view>

#include "net/network_policy.h"
#include "net/url.h"
#include "net/wide_text_win.h"

namespace corvantis {
namespace {

struct GlobalText {
  void operator()(wchar_t* text) const {
    if (text != nullptr) GlobalFree(text);
  }
};
using OwnedText = std::unique_ptr<wchar_t, GlobalText>;

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};

bool same_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// A bypass entry as the proxy settings dialog writes them: "<local>" (a name without a dot),
// or a host pattern where "*" stands for any run of characters.
bool matches(std::wstring_view host, std::wstring_view pattern) {
  if (pattern == L"<local>") return host.find(L'.') == std::wstring_view::npos;
  const auto star = pattern.find(L'*');
  if (star == std::wstring_view::npos) return same_ignoring_case(host, pattern);
  const std::wstring_view head = pattern.substr(0, star);
  if (host.size() < head.size() || !same_ignoring_case(host.substr(0, head.size()), head)) {
    return false;
  }
  const std::wstring_view rest = pattern.substr(star + 1);
  for (std::size_t at = head.size(); at <= host.size(); ++at) {
    if (matches(host.substr(at), rest)) return true;
  }
  return false;
}

template <typename Each>
void for_each_entry(std::wstring_view list, Each each) {
  while (!list.empty()) {
    const auto end = list.find_first_of(L"; \t\r\n");
    const std::wstring_view entry = list.substr(0, end);
    if (!entry.empty()) each(entry);
    if (end == std::wstring_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

// The proxies of a WinHTTP proxy list ("a:8080;b:8080", or per scheme "http=a:80;https=b:443"),
// for an https URL, in order.
void add_proxies(std::wstring_view list, std::vector<ProxyChoice>& route) {
  for_each_entry(list, [&route](std::wstring_view entry) {
    if (const auto equals = entry.find(L'='); equals != std::wstring_view::npos) {
      if (!same_ignoring_case(entry.substr(0, equals), L"https")) return;
      entry.remove_prefix(equals + 1);
    }
    if (!entry.empty()) route.push_back(ProxyChoice{win::narrow(entry)});
  });
}

// What WPAD or the PAC script names for `url`; false when neither gave an answer.
bool auto_proxy(const std::wstring& url, bool detect, const wchar_t* script,
                std::vector<ProxyChoice>& route) {
  const std::unique_ptr<void, InternetCloser> session(WinHttpOpen(
      nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return false;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (script != nullptr && *script != L'\0') {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script;
  }
  if (options.dwFlags == 0) return false;
  // A PAC script behind the user's own logon, as browsers fetch it.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) return false;
  const OwnedText proxies(info.lpszProxy);
  const OwnedText bypass(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxies) {
    add_proxies(proxies.get(), route);
  }
  if (route.empty()) route.push_back(ProxyChoice{});  // the script said DIRECT
  return true;
}

}  // namespace

std::vector<ProxyChoice> proxy_route(const std::string& url) {
  if (network_policy().proxy_mode == ProxyMode::direct) return {ProxyChoice{}};
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return {ProxyChoice{}};
  const OwnedText script(settings.lpszAutoConfigUrl);
  const OwnedText proxies(settings.lpszProxy);
  const OwnedText bypass(settings.lpszProxyBypass);
  const std::wstring wide_url = win::widen_lossy(url);
  std::vector<ProxyChoice> route;
  if (auto_proxy(wide_url, settings.fAutoDetect != FALSE, script.get(), route)) return route;
  // The proxy the user named by hand, unless the host is one it leaves out.
  if (proxies) {
    const auto parsed = parse_url(url);
    const std::wstring host = parsed ? win::widen_lossy(parsed->hostname()) : std::wstring();
    bool bypassed = false;
    if (bypass) {
      for_each_entry(bypass.get(), [&](std::wstring_view pattern) {
        bypassed = bypassed || matches(host, pattern);
      });
    }
    if (!bypassed) add_proxies(proxies.get(), route);
  }
  if (route.empty()) route.push_back(ProxyChoice{});
  return route;
}

}  // namespace corvantis
