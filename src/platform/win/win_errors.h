#pragma once
// How Windows failures read in the diagnostics the shell passes on.
#include <windows.h>

#include <string>
#include <string_view>

#include "net/wide_text_win.h"

namespace corvantis::win {

// "0x" and eight upper-case hexadecimal digits.
std::string status_hex(std::uint32_t status);

// "<call>: <the system's description> (0x........)"; without a description, "<call> (0x........)".
std::string error_text(std::string_view call, std::uint32_t status);

// error_text for GetLastError(), read at once.
std::string last_error_text(std::string_view call);

}  // namespace corvantis::win
