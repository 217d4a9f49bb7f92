#include <windows.h>

#include <string>

#include "net/icu_win.h"
#include "net/utf8.h"
#include "net/wide_text_win.h"
#include "updater/lowercase.h"

namespace corvantis {
namespace {

// wchar_t is UTF-16 on Windows: the ICU calls take the same units.
std::u16string to_utf16(std::string_view valid_utf8) {
  const std::wstring wide = win::widen_lossy(valid_utf8);
  return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

std::string to_utf8(std::u16string_view text) {
  return win::narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(text.data()), text.size()));
}

// ICU's full mapping in the root locale, as on other systems.
bool lower_with_icu(const icu::Functions& icu, std::u16string& text) {
  std::u16string out(text.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    icu::UErrorCode status = icu::U_ZERO_ERROR;
    const std::int32_t length =
        icu.u_strToLower(out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                         static_cast<std::int32_t>(text.size()), "", &status);
    if (status == icu::U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (icu::failed(status)) return false;
    out.resize(static_cast<std::size_t>(length));
    text = std::move(out);
    return true;
  }
  return false;
}

// Without ICU (Windows before 10 1903, Wine), the system's own one-to-one mapping: it leaves out
// the few mappings that change lengths or depend on context.
void lower_with_system(std::u16string& text) {
  std::u16string out(text.size(), u'\0');
  const int length = LCMapStringEx(
      LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, reinterpret_cast<const wchar_t*>(text.data()),
      static_cast<int>(text.size()), reinterpret_cast<wchar_t*>(out.data()),
      static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (length == static_cast<int>(out.size())) text = std::move(out);
}

}  // namespace

std::string to_full_lowercase(std::string_view text) {
  std::u16string wide = to_utf16(to_valid_utf8(text));
  const icu::Functions* icu = icu::system_icu();
  if (icu == nullptr || !lower_with_icu(*icu, wide)) lower_with_system(wide);
  return to_utf8(wide);
}

}  // namespace corvantis
