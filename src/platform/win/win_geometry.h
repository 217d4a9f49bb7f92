#pragma once
// The window arithmetic of the Win32 shell, apart from any window so it can be tested alone.
#include <cstdint>

namespace corvantis::win {

// Logical units to physical pixels at a monitor's DPI (96 is 100 %), rounded to the nearest.
std::int32_t to_physical(double logical, unsigned dpi);

// What a point of a frameless window is, given the window's rectangle and the width of its
// resize band: one of the HT* hit-test codes (HTCLIENT inside the band).
struct Box {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};
int frameless_hit_test(Box window, std::int32_t x, std::int32_t y, std::int32_t band);

// The width of a frameless window's resize band at `dpi`.
std::int32_t resize_band(unsigned dpi);

}  // namespace corvantis::win
