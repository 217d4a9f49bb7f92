#pragma once
#include <array>

namespace corvantis {

// The 256-pixel application icon: RGBA, straight alpha, rows top to bottom (assets/icon/).
extern const std::array<unsigned char, 262144> APP_ICON_RGBA;

}  // namespace corvantis
