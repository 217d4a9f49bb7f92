#include "net/icu_win.h"

#include <windows.h>

namespace corvantis::icu {
namespace {

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& out) {
  const FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) return false;
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

const Functions* system_icu() {
  // Loaded once and never unloaded: the functions stay in use until the process ends. Only the
  // system folder is searched, so no icu.dll planted beside the executable is picked up.
  static const Functions* const functions = []() -> const Functions* {
    const HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    static Functions loaded{};
    if (!resolve(module, "uidna_openUTS46", loaded.uidna_openUTS46) ||
        !resolve(module, "uidna_nameToASCII_UTF8", loaded.uidna_nameToASCII_UTF8) ||
        !resolve(module, "u_strToLower", loaded.u_strToLower)) {
      return nullptr;
    }
    return &loaded;
  }();
  return functions;
}

}  // namespace corvantis::icu
