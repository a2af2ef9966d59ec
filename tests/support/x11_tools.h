#pragma once
// The X tools a person's actions go through in window tests: a click by
// xdotool, a picture of one window by ImageMagick's import.

#include <filesystem>
#include <string>

namespace qfh::test {

// Moves the pointer to (x, y) inside the window and clicks the first button.
bool x_click(const std::string& display, unsigned long window, int x, int y);

// Writes a PNG of the window's contents.
bool x_capture(const std::string& display, unsigned long window, const std::filesystem::path& png);

}  // namespace qfh::test
