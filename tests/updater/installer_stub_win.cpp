// Stands in for the installer in the launch test: writes the command line it was started with to
// the file named by CORVANTIS_STUB_OUTPUT (UTF-16 in, UTF-8 out), then ends.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t output[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"CORVANTIS_STUB_OUTPUT", output, MAX_PATH) == 0) return 2;
  const std::wstring line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), size,
                      nullptr, nullptr);
  // Written under a temporary name and renamed, so the test never reads half a line.
  const std::wstring partial = std::wstring(output) + L".part";
  const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && MoveFileW(partial.c_str(), output) ? 0 : 1;
}
