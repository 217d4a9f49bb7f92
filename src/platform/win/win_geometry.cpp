#include "platform/win/win_geometry.h"

#include <windows.h>

#include <cmath>

namespace corvantis::win {

std::int32_t to_physical(double logical, unsigned dpi) {
  return static_cast<std::int32_t>(std::lround(logical * dpi / USER_DEFAULT_SCREEN_DPI));
}

std::int32_t resize_band(unsigned dpi) { return to_physical(6, dpi); }

int frameless_hit_test(Box window, std::int32_t x, std::int32_t y, std::int32_t band) {
  if (x < window.left || x >= window.right || y < window.top || y >= window.bottom) {
    return HTNOWHERE;
  }
  const bool left = x < window.left + band;
  const bool right = x >= window.right - band;
  const bool top = y < window.top + band;
  const bool bottom = y >= window.bottom - band;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTCLIENT;
}

}  // namespace corvantis::win
