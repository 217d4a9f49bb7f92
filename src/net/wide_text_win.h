#pragma once
// UTF-8 (the shell's text) to and from UTF-16 (what Win32 and WebView2 take).
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::win {

// Absent when `text` is not valid UTF-8 or holds a NUL (it could not cross a C string boundary).
std::optional<std::wstring> widen(std::string_view text);
// Ill-formed parts become U+FFFD: for text that goes on the wire rather than into a name.
std::wstring widen_lossy(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace corvantis::win
