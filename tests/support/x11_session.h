#pragma once
// Looking at and poking the windows of an X display (Xvfb in tests).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qfh::test {

struct X11Window {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  int min_width = 0, min_height = 0;  // 0 when no minimum size hint
  int icon_width = 0, icon_height = 0;  // first _NET_WM_ICON entry
};

// A running Xvfb (1920x1440x24, no TCP), stopped by its pid.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string name_;
};

class X11Session {
 public:
  explicit X11Session(const std::string& display);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Children of the root window that carry a title.
  std::vector<X11Window> titled_windows();
  // The windows of that title; waits up to `limit_ms` for at least `count` viewable ones.
  std::vector<X11Window> wait_viewable(const std::string& title, std::size_t count, int limit_ms);
  // True when the input focus is the window or one of its descendants.
  bool has_focus(unsigned long window);
  void send_delete(unsigned long window);
  void unmap(unsigned long window);
  // A left click at the root position, as a user's (XTEST).
  void click(int x, int y);
  // Drags `uri` (text/uri-list) from a window of this session onto `target` at
  // the root position and drops it there (XDND). True once the target said it
  // has finished with the drop.
  bool drop_uri(unsigned long target, int x, int y, const std::string& uri, int limit_ms);
  // 0xRRGGBB at the root position.
  std::uint32_t pixel(int x, int y);
  // The 0xRRGGBB pixels of a root area, row by row, for telling whether a picture
  // still changes (empty when it cannot be read).
  std::vector<std::uint32_t> area(int x, int y, int width, int height);

 private:
  void* display_ = nullptr;
};

}  // namespace qfh::test
