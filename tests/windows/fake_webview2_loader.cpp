// Stands in for WebView2Loader.dll on a machine without a WebView2 runtime: it writes what the
// shell handed it to the file named by CORVANTIS_FAKE_LOADER_RECORD and answers as the real
// loader does when no runtime is installed.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win/webview2_abi.h"

namespace {

using namespace corvantis::win::wv2;

std::wstring take(LPWSTR text) {
  std::wstring result = text != nullptr ? text : L"";
  if (text != nullptr) CoTaskMemFree(text);
  return result;
}

void write_line(std::FILE* file, const wchar_t* name, const std::wstring& value) {
  const std::wstring line = std::wstring(name) + L"=" + value + L"\n";
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), size,
                      nullptr, nullptr);
  std::fputs(utf8.c_str(), file);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             IEnvironmentCompletedHandler* handler) {
  wchar_t record[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"CORVANTIS_FAKE_LOADER_RECORD", record, MAX_PATH) > 0) {
    if (std::FILE* file = _wfopen(record, L"w")) {
      write_line(file, L"browser_folder", browser_folder != nullptr ? browser_folder : L"(none)");
      write_line(file, L"user_data_folder", user_data_folder != nullptr ? user_data_folder : L"");
      const DWORD attributes = user_data_folder != nullptr ? GetFileAttributesW(user_data_folder)
                                                           : INVALID_FILE_ATTRIBUTES;
      write_line(file, L"folder_exists",
                 attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                     ? L"yes"
                     : L"no");
      if (options != nullptr) {
        LPWSTR value = nullptr;
        options->get_AdditionalBrowserArguments(&value);
        write_line(file, L"arguments", take(value));
        value = nullptr;
        options->get_TargetCompatibleBrowserVersion(&value);
        write_line(file, L"target_version", take(value));
        // What the shell leaves unset must be no string at all, not an empty one.
        value = reinterpret_cast<LPWSTR>(1);
        const HRESULT got = options->get_Language(&value);
        write_line(file, L"language",
                   FAILED(got)        ? std::wstring(L"(failed)")
                   : value == nullptr ? std::wstring(L"(null)")
                                      : take(value));
      }
      write_line(file, L"handler", handler != nullptr ? L"yes" : L"no");
      write_line(file, L"main_window",
                 FindWindowW(L"CorvantisWindow", L"Corvantis") != nullptr ? L"shown" : L"none");
      std::fclose(file);
    }
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);  // no runtime installed
}
