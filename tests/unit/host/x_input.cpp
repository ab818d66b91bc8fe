// Drives a window of another process the way a person at the keyboard does,
// through the X server's test extension: the window is found by the process
// id it carries, given the input focus, then each step runs in order.
//
// usage: x_input PID STEP...
//   wait-window SECONDS   wait until that process has a mapped top-level window
//   wait-drawn SECONDS N  wait until the window shows at least N distinct colours
//                         (a page drawn, not a blank or a spinner)
//   click X Y             left click at X,Y inside the window
//   key NAME              press and release a key (X keysym name; "ctrl+a" holds Control)
//   type TEXT             type printable ASCII text
// Exit status 0 when every step ran, 1 when the window never showed or a
// character cannot be typed, 2 on bad usage.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pause between events: the web view handles keys asynchronously and a
// loaded machine must not reorder or drop them.
constexpr auto kEventGap = std::chrono::milliseconds(15);

std::optional<unsigned long> windowPid(Display* dpy, Window w) {
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::optional<unsigned long> pid;
  if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return pid;
}

// The largest mapped top-level window of `pid` (its main window, not a tooltip).
std::optional<Window> findWindow(Display* dpy, unsigned long pid) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> best;
  long bestArea = 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    if (windowPid(dpy, children[i]) != pid) continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (area > bestArea) best = children[i], bestArea = area;
  }
  if (children) XFree(children);
  return best;
}

// How many distinct colours the window shows now (0 when it cannot be read).
std::size_t colours(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return 0;
  XImage* image = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) seen.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return seen.size();
}

void pause() { std::this_thread::sleep_for(kEventGap); }

void focus(Display* dpy, Window w) {
  XRaiseWindow(dpy, w);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
}

void pressKeycode(Display* dpy, KeyCode code, bool press) {
  XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
  XSync(dpy, False);
  pause();
}

// A keysym with the Shift state it needs on the current keyboard map.
bool tapKeysym(Display* dpy, KeySym sym, bool control) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return false;
  const bool shift = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy, code, 0, 1) == sym;
  const KeyCode shiftCode = XKeysymToKeycode(dpy, XK_Shift_L);
  const KeyCode controlCode = XKeysymToKeycode(dpy, XK_Control_L);
  if (control) pressKeycode(dpy, controlCode, true);
  if (shift) pressKeycode(dpy, shiftCode, true);
  pressKeycode(dpy, code, true);
  pressKeycode(dpy, code, false);
  if (shift) pressKeycode(dpy, shiftCode, false);
  if (control) pressKeycode(dpy, controlCode, false);
  return true;
}

bool click(Display* dpy, Window w, int x, int y) {
  Window child = 0;
  int rx = 0, ry = 0;
  if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child)) return false;
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), rx, ry, CurrentTime);
  XSync(dpy, False);
  pause();
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  pause();
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  pause();
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: x_input PID [wait-window SECONDS | click X Y | key NAME | type TEXT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  char* end = nullptr;
  const unsigned long pid = std::strtoul(argv[1], &end, 10);
  if (!end || *end != '\0' || pid == 0) return usage();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_input: cannot open the display\n");
    return 1;
  }
  // A window that goes away or is not fully on screen answers with an X error:
  // the step that asked sees a failure and waits or reports.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
    std::fprintf(stderr, "x_input: the X server has no test extension\n");
    return 1;
  }
  std::optional<Window> window;
  auto target = [&]() -> std::optional<Window> {
    if (!window) window = findWindow(dpy, pid);
    if (window) focus(dpy, *window);
    return window;
  };
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    auto arg = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (step == "wait-window") {
      const char* s = arg();
      if (!s) return usage();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(s));
      while (!(window = findWindow(dpy, pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!window) {
        std::fprintf(stderr, "x_input: process %lu showed no window\n", pid);
        return 1;
      }
    } else if (step == "wait-drawn") {
      const char* s = arg();
      const char* n = arg();
      if (!s || !n) return usage();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(s));
      const auto wanted = static_cast<std::size_t>(std::atol(n));
      std::size_t seen = 0;
      for (;;) {
        if (!window) window = findWindow(dpy, pid);
        if (window && (seen = colours(dpy, *window)) >= wanted) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      if (seen < wanted) {
        std::fprintf(stderr, "x_input: the window shows %zu colours, not %zu\n", seen, wanted);
        return 1;
      }
    } else if (step == "click") {
      const char* x = arg();
      const char* y = arg();
      if (!x || !y) return usage();
      if (!target() || !click(dpy, *window, std::atoi(x), std::atoi(y))) {
        std::fprintf(stderr, "x_input: no window to click\n");
        return 1;
      }
    } else if (step == "key") {
      const char* name = arg();
      if (!name) return usage();
      std::string key = name;
      const bool control = key.rfind("ctrl+", 0) == 0;
      if (control) key = key.substr(5);
      const KeySym sym = XStringToKeysym(key.c_str());
      if (sym == NoSymbol || !target() || !tapKeysym(dpy, sym, control)) {
        std::fprintf(stderr, "x_input: cannot press %s\n", name);
        return 1;
      }
    } else if (step == "type") {
      const char* text = arg();
      if (!text) return usage();
      if (!target()) {
        std::fprintf(stderr, "x_input: no window to type into\n");
        return 1;
      }
      for (const char* c = text; *c; ++c) {
        // Printable ASCII keysyms equal their character codes.
        const auto ch = static_cast<unsigned char>(*c);
        if (ch < 0x20 || ch > 0x7e || !tapKeysym(dpy, static_cast<KeySym>(ch), false)) {
          std::fprintf(stderr, "x_input: cannot type character 0x%02x\n", ch);
          return 1;
        }
      }
    } else {
      return usage();
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
