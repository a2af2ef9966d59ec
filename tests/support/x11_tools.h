#pragma once
// The X tools a person's actions go through in window tests: a click or a
// wheel turn by xdotool, a picture of one window by ImageMagick's import.

#include <filesystem>
#include <string>

namespace qfh::test {

// Moves the pointer to (x, y) inside the window and clicks the first button.
bool x_click(const std::string& display, unsigned long window, int x, int y);

// Turns the wheel `notches` times with the pointer at (x, y) inside the window:
// down when positive, up when negative.
bool x_scroll(const std::string& display, unsigned long window, int x, int y, int notches);

// Writes a PNG of the window's contents.
bool x_capture(const std::string& display, unsigned long window, const std::filesystem::path& png);

}  // namespace qfh::test
