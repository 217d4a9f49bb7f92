#pragma once
// Whether the system's HTTP stack can decode gzip. libcurl (Linux) and WinHTTP on Windows 8.1 and
// later do; Wine's WinHTTP does not, so the client asks for identity there and an answer encoded
// anyway cannot be read. Tests leave the gzip cases out there and say so.
#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

namespace corvantis::test_support {

inline bool system_decodes_gzip() {
#ifdef _WIN32
  static const bool decodes = [] {
    const HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) return false;
    DWORD flags = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    const bool set =
        WinHttpSetOption(session, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags) != FALSE;
    WinHttpCloseHandle(session);
    return set;
  }();
  return decodes;
#else
  return true;
#endif
}

inline constexpr const char* NO_GZIP_DECODER = "this system's WinHTTP cannot decode gzip (Wine)";

// Whether this is Wine, whose WinHTTP answers a trickling body in 16 KiB gatherings: what a read
// returns there says nothing of what the client asks for.
inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// What the client offers in Accept-Encoding: only what it can decode.
inline const char* offered_encoding() { return system_decodes_gzip() ? "gzip" : "identity"; }

}  // namespace corvantis::test_support
