#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "updater/install.h"
#include "net/wide_text_win.h"
#include "updater/installer_file.h"

namespace corvantis {
namespace {

std::string last_error_text() { return system_error_text(static_cast<int>(GetLastError())); }

using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W (Windows 11, and 10 since its 2022 updates) where the system has it.
GetTempPath2 get_temp_path2() {
  static const GetTempPath2 function = []() -> GetTempPath2 {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    const FARPROC address = GetProcAddress(kernel, "GetTempPath2W");
    return reinterpret_cast<GetTempPath2>(reinterpret_cast<void*>(address));
  }();
  return function;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_temp_dir() {
  const GetTempPath2 path2 = get_temp_path2();
  // MAX_PATH + 1 characters always suffice for either function.
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD length = path2 != nullptr
                           ? path2(static_cast<DWORD>(buffer.size()), buffer.data())
                           : GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length > buffer.size()) return std::unexpected(last_error_text());
  buffer.resize(length);
  return std::filesystem::path(buffer);
}

std::string system_error_text(int code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring_view text(message != nullptr ? message : L"", length);
  // The system's messages end with a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = win::narrow(text);
  if (message != nullptr) LocalFree(message);
  if (out.empty()) out = "Unknown error " + std::to_string(code);
  return out + " (os error " + std::to_string(code) + ")";
}

std::expected<InstallerFile, std::string> InstallerFile::open(
    const std::filesystem::path& temp_dir) {
  std::filesystem::path path = temp_dir / std::filesystem::path(std::u8string(
                                              INSTALLER_FILE_NAME.begin(), INSTALLER_FILE_NAME.end()));
  // Shared for deletion so that a file that fails its check can be deleted while still open.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return InstallerFile(file, std::move(path));
}

InstallerFile::InstallerFile(void* file, std::filesystem::path path)
    : file_(file), path_(std::move(path)) {}

InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstallerFile::~InstallerFile() { close(); }

std::expected<void, std::string> InstallerFile::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file_, bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_error_text());
    }
    if (written == 0) return std::unexpected("failed to write whole buffer");
    bytes = bytes.subspan(written);
  }
  return {};
}

void InstallerFile::remove() {
  if (file_ != nullptr) (void)DeleteFileW(path_.c_str());
}

void InstallerFile::close() {
  if (file_ != nullptr) CloseHandle(std::exchange(file_, nullptr));
}

std::expected<void, std::string> launch_installer(const std::filesystem::path& path) {
  const std::wstring program = path.native();
  std::wstring command_line = L"\"" + program + L"\" /S /R";
  // The installer gets the shell's standard handles, environment and current folder.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return std::unexpected(last_error_text());
  }
  // Nobody waits for it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace corvantis
