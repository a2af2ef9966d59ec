/*
 * Starts a private X server and drives or inspects the windows on it through Xlib, as a user or a
 * window manager would. XvfbDisplay lets the server pick a free display number and offers it as a
 * name, which X11Session opens as its own client connection. Window queries return snapshots that
 * may be out of date at once, so waiting is done by polling them. Requests that expect no answer
 * are flushed explicitly, as they would otherwise sit in Xlib's buffer. Except for the destructor,
 * the session's methods use the connection without a check, so ok() must be true first.
 */
#include "support/x11_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace qfh::test {

namespace {
// The header keeps the connection as void* and so needs no Xlib include.
Display* dpy(void* p) { return static_cast<Display*>(p); }

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName when that
// property is missing. The result is empty when the window has neither.
std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}
}  // namespace

// With "-displayfd 1" the server chooses a free display and writes its number to stdout once it is
// ready. Reading up to the newline thus also waits for startup: "99" and a newline become ":99".
// If the server exits first, the read ends, the name stays empty and ok() is false.
XvfbDisplay::XvfbDisplay() {
  platform::SpawnOptions options;
  options.program = "Xvfb";
  options.args = {"-displayfd", "1", "-screen", "0", "1920x1440x24", "-nolisten", "tcp", "-noreset"};
  auto child = platform::spawn(options);
  if (!child) return;
  pid_ = child->pid();
  const int out = child->take_stdout_fd();
  std::string number;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') number += c;
  // Both pipes stay open while the server runs, so its writes never fail.
  out_fd_ = out;
  err_fd_ = child->take_stderr_fd();
  if (!number.empty()) name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  // The guard matters because kill with -1 would signal every process this user may signal. The
  // wait then reaps the server, and the pipes are closed only after it is gone.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// The error handler is global to the process, so it also covers any other Xlib connection in the
// test program. Failed requests then show up only as the return values of the calls below.
X11Session::X11Session(const std::string& display) {
  // Windows come and go between a query and the next request: errors are not fatal here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  display_ = XOpenDisplay(display.c_str());
}

X11Session::~X11Session() {
  if (display_) XCloseDisplay(dpy(display_));
}

// Looks only at direct children of the root, so the positions read from the attributes are root
// coordinates. A window that disappears during the walk is skipped.
std::vector<X11Window> X11Session::titled_windows() {
  std::vector<X11Window> found;
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return found;
  Atom net_icon = XInternAtom(d, "_NET_WM_ICON", False);
  for (unsigned int i = 0; i < count; ++i) {
    X11Window w;
    w.id = children[i];
    w.title = window_title(d, children[i]);
    if (w.title.empty()) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    w.x = attrs.x;
    w.y = attrs.y;
    w.width = attrs.width;
    w.height = attrs.height;
    w.viewable = attrs.map_state == IsViewable;
    XSizeHints hints;
    long supplied = 0;
    // Other size hints may be set without a minimum, so the flag decides whether the fields are
    // filled in.
    if (XGetWMNormalHints(d, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
      w.min_width = hints.min_width;
      w.min_height = hints.min_height;
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], net_icon, 0, 2, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      if (items >= 2) {
        // Xlib delivers 32-bit property items as an array of long, even where long has 64 bits.
        // The first two items are the icon's width and height.
        const long* v = reinterpret_cast<const long*>(data);
        w.icon_width = static_cast<int>(v[0]);
        w.icon_height = static_cast<int>(v[1]);
      }
      XFree(data);
    }
    found.push_back(w);
  }
  if (children) XFree(children);
  return found;
}

// Looks at least once, even with a limit of 0. On timeout it returns what it found, and the result
// may include windows that are not viewable, so the caller must check it.
std::vector<X11Window> X11Session::wait_viewable(const std::string& title, std::size_t count, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::vector<X11Window> matching;
  for (;;) {
    matching.clear();
    std::size_t viewable = 0;
    for (const auto& w : titled_windows()) {
      if (w.title != title) continue;
      matching.push_back(w);
      viewable += w.viewable ? 1 : 0;
    }
    if (viewable >= count || std::chrono::steady_clock::now() >= deadline) return matching;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Climbs from the focused window towards the root. If a child of the window has the focus, the
// first step does not match but its parent does. A focus of None or PointerRoot names no window
// and gives false.
bool X11Session::has_focus(unsigned long window) {
  Display* d = dpy(display_);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  while (focus != 0 && focus != PointerRoot) {
    if (focus == window) return true;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

// Sends the message a window manager sends for the close button, so the program itself decides
// what to do; the window is not destroyed from here.
void X11Session::send_delete(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

void X11Session::unmap(unsigned long window) {
  Display* d = dpy(display_);
  XUnmapWindow(d, window);
  XFlush(d);
}

// The motion comes first because button events land wherever the pointer is. The -1 means the
// screen the pointer is on, and CurrentTime, which is 0, serves as a delay of none.
void X11Session::click(int x, int y) {
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

// Plays the source side of XDND: announce the type, send a position, drop after the first status,
// and serve the data when the target asks for it. The invisible source window owns the selection
// and receives the replies, so it must live until the loop ends. Other events waiting on this
// connection are consumed and dropped.
bool X11Session::drop_uri(unsigned long target, int x, int y, const std::string& uri, int limit_ms) {
  Display* d = dpy(display_);
  const auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list");
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, source, CurrentTime);
  const auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &event);
    XFlush(d);
  };
  // The top byte carries protocol version 5. The low bit is 0, which means that the types are
  // listed in the message itself, here just one.
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
  // The root position is packed into one value, x in the high 16 bits: 100, 50 becomes 6553650.
  send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool dropped = false, finished = false;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks when the queue is empty, which would overrun the deadline, so the queue is
    // polled first.
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus") && !dropped) {
      send("XdndDrop", 0, CurrentTime, 0, 0);
      dropped = true;
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
      finished = true;
    } else if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // None tells the requestor that the conversion was refused; it stays so for any target other
      // than text/uri-list.
      reply.xselection.property = None;
      if (request.target == uri_list) {
        const std::string body = uri + "\r\n";
        // The data must be in the property before the SelectionNotify goes out, as the requestor
        // reads it on that event.
        XChangeProperty(d, request.requestor, request.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
        reply.xselection.property = request.property;
      }
      XSendEvent(d, request.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }
  }
  XDestroyWindow(d, source);
  XFlush(d);
  return finished;
}

std::uint32_t X11Session::pixel(int x, int y) {
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // This value lies outside the 24-bit range, so a failed read cannot be mistaken for white,
  // 0xFFFFFF.
  if (!image) return 0xFFFFFFFFu;
  const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFFu);
  XDestroyImage(image);
  return value;
}

std::vector<std::uint32_t> X11Session::area(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  // Only the part on the screen: a grab beyond it is an X error.
  const int screen_width = DisplayWidth(d, DefaultScreen(d));
  const int screen_height = DisplayHeight(d, DefaultScreen(d));
  // Cutting off the left or top part shrinks the size by the same amount: x = -10 with width 50
  // becomes x = 0 with width 40. The right and bottom limits below depend on the corrected origin.
  // The result can therefore hold fewer pixels than width times height as requested.
  if (x < 0) width += x, x = 0;
  if (y < 0) height += y, y = 0;
  width = std::min(width, screen_width - x);
  height = std::min(height, screen_height - y);
  if (width <= 0 || height <= 0) return {};
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xFFFFFFu));
  XDestroyImage(image);
  return pixels;
}

}  // namespace qfh::test
