// Pixels of real windows, and PNG files to look at them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
  bool IsBlack() const { return r == 0 && g == 0 && b == 0; }
};

// Top-down RGBA pixels.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  Rgb At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// On row `y`, the last x of the run of `color` that starts at `left` (left - 1
// when there is none), provided the rest of the row is black; -2 otherwise.
int RunEnd(const Bitmap& shot, int y, int left, Rgb color);

// What the screen shows in the window's rectangle (so other windows on top
// would show too; tests keep theirs alone on the screen).
Bitmap CaptureWindow(HWND window);

// Calls `pump` (which dispatches the window's messages) until the window has
// nothing left to paint and two captures in a row agree, then returns the
// last one. Wine copies painted pixels to the X screen a little later.
Bitmap CaptureWhenSettled(HWND window, const std::function<void()>& pump, DWORD timeout_ms = 5000);

// Writes an 8-bit RGBA PNG (stored deflate blocks); false when it can't.
bool SavePng(const Bitmap& bitmap, const std::string& path);

// Reads back a PNG written by SavePng (stored blocks, unfiltered rows only);
// an empty bitmap for anything else.
Bitmap LoadPng(const std::string& path);

}  // namespace testsupport
