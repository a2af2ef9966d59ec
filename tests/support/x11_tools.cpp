/*
 * Runs xdotool and ImageMagick's import as child programs, with the target display handed over
 * through DISPLAY, and turns each run into a bool.
 */
#include "support/x11_tools.h"

#include "support/test_env.h"

namespace qfh::test {

bool x_click(const std::string& display, unsigned long window, int x, int y) {
  const auto run = run_program("/usr/bin/xdotool",
                               {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
                                "click", "1"},
                               {"DISPLAY=" + display});
  return run.code == 0;
}

bool x_scroll(const std::string& display, unsigned long window, int x, int y, int notches) {
  // X delivers wheel turns as button clicks, 4 for up and 5 for down. With notches = -3 this sends
  // three clicks of button 4, 20 ms apart.
  const auto run = run_program("/usr/bin/xdotool",
                               {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
                                "click", "--repeat", std::to_string(notches < 0 ? -notches : notches), "--delay", "20",
                                notches < 0 ? "4" : "5"},
                               {"DISPLAY=" + display});
  return run.code == 0;
}

bool x_capture(const std::string& display, unsigned long window, const std::filesystem::path& png) {
  const auto run = run_program("/usr/bin/import", {"-window", std::to_string(window), png.string()},
                               {"DISPLAY=" + display});
  // A zero exit code counts only if the picture is also there.
  return run.code == 0 && std::filesystem::exists(png);
}

}  // namespace qfh::test
