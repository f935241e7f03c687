// The window manager's part for whole-program tests on a bare Xvfb display: find the program's top-level windows by
// title and ask one to close the way a window manager does (WM_DELETE_WINDOW).
//
//   kelvaro-x11-window wait TITLE viewable|gone [TIMEOUT_MS]   exit 0 once a viewable window titled TITLE exists
//                                                              (prints its id) / once none does; 1 at the deadline
//   kelvaro-x11-window close TITLE                             WM_DELETE_WINDOW to each viewable window titled TITLE
//   kelvaro-x11-window list                                    every viewable top-level: id and title
//   kelvaro-x11-window size TITLE                              "WIDTHxHEIGHT" of the viewable window titled TITLE
//   kelvaro-x11-window class TITLE                             the class of WM_CLASS of the viewable window titled
//                                                              TITLE (what a desktop entry's StartupWMClass names)
//   kelvaro-x11-window pointer X Y                             puts the pointer at (X, Y) (a warp: the X server
//                                                              reports no input from a device)
//   kelvaro-x11-window move X Y                                moves the pointer to (X, Y) as a hand on the mouse
//                                                              does, which the X server reports as raw input
//   kelvaro-x11-window activate TITLE                          makes the window titled TITLE the active one
//                                                              (the root's _NET_ACTIVE_WINDOW, as an EWMH manager)
//   kelvaro-x11-window click TITLE X Y                         the real pointer moves to (X, Y) inside the window
//                                                              titled TITLE and presses and releases button 1 there
//   kelvaro-x11-window type TITLE TEXT                         types TEXT (printable ASCII) on the real keyboard
//                                                              into the window titled TITLE
//   kelvaro-x11-window key TITLE KEYSYM                        presses and releases one key ("space", "Down",
//                                                              "Return") into the window titled TITLE
// move, click, type and key go through the XTEST extension, so the X server delivers them as a person's input and the
// toolkit hit-tests them like any other.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TopLevel {
  Window id;
  std::string title;
};

std::string title_of(Display* dpy, Window w) {
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == utf8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

std::vector<TopLevel> viewable(Display* dpy) {
  std::vector<TopLevel> found;
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    found.push_back({children[i], title_of(dpy, children[i])});
  }
  if (children) XFree(children);
  return found;
}

std::vector<Window> titled(Display* dpy, const std::string& title) {
  std::vector<Window> ids;
  for (const auto& t : viewable(dpy))
    if (t.title == title) ids.push_back(t.id);
  return ids;
}

// A window that vanishes between the query and the attribute read is not an error worth stopping for.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// One key as a person types it: Shift held when the keysym sits on the key's shifted level.
bool press_keysym(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return false;
  const bool shift = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy, code, 0, 1) == sym;
  const KeyCode shift_code = XKeysymToKeycode(dpy, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(dpy, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shift_code, False, CurrentTime);
  XSync(dpy, False);
  return true;
}

// Keyboard input goes to the window with the input focus; without a window manager nobody else gives it.
bool focus_window(Display* dpy, const char* title) {
  auto ids = titled(dpy, title);
  if (ids.empty()) {
    std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s'\n", title);
    return false;
  }
  XSetInputFocus(dpy, ids.front(), RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  return true;
}

int usage() {
  std::fputs(
      "usage: kelvaro-x11-window wait TITLE viewable|gone [TIMEOUT_MS] | close TITLE | list | size TITLE | class TITLE "
      "| pointer X Y | move X Y | resize TITLE W H | activate TITLE | click TITLE X Y | type TITLE TEXT | key TITLE "
      "KEYSYM\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // A display whose last client just left is resetting for a moment, and a loaded one can be slow to accept: try
  // for a second before giving up.
  Display* dpy = nullptr;
  for (int tries = 0; !dpy && tries < 20; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dpy = XOpenDisplay(nullptr);
  }
  if (!dpy) {
    std::fputs("kelvaro-x11-window: cannot open the display\n", stderr);
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  const std::string cmd = argv[1];

  if (cmd == "list") {
    for (const auto& t : viewable(dpy)) std::printf("0x%lx %s\n", t.id, t.title.c_str());
    return 0;
  }
  if (cmd == "wait" && (argc == 4 || argc == 5)) {
    const std::string title = argv[2], want = argv[3];
    if (want != "viewable" && want != "gone") return usage();
    const long timeout_ms = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto ids = titled(dpy, title);
      if (want == "viewable" && !ids.empty()) {
        std::printf("0x%lx\n", ids.front());
        return 0;
      }
      if (want == "gone" && ids.empty()) return 0;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "kelvaro-x11-window: no %s window titled '%s' within %ld ms; viewable now:\n",
                 want == "viewable" ? "viewable" : "vanished", title.c_str(), timeout_ms);
    for (const auto& t : viewable(dpy)) std::fprintf(stderr, "  0x%lx %s\n", t.id, t.title.c_str());
    return 1;
  }
  if (cmd == "size" && argc == 3) {
    auto ids = titled(dpy, argv[2]);
    XWindowAttributes attrs;
    if (ids.empty() || !XGetWindowAttributes(dpy, ids.front(), &attrs)) {
      std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s'\n", argv[2]);
      return 1;
    }
    std::printf("%dx%d\n", attrs.width, attrs.height);
    return 0;
  }
  if (cmd == "resize" && argc == 5) {
    // As a person drags the window's edge: the window manager's part is the configure request.
    auto ids = titled(dpy, argv[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s'\n", argv[2]);
      return 1;
    }
    XResizeWindow(dpy, ids.front(), static_cast<unsigned>(std::atoi(argv[3])),
                  static_cast<unsigned>(std::atoi(argv[4])));
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "class" && argc == 3) {
    auto ids = titled(dpy, argv[2]);
    XClassHint hint{};
    if (ids.empty() || !XGetClassHint(dpy, ids.front(), &hint)) {
      std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s' with a class\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", hint.res_class ? hint.res_class : "");
    XFree(hint.res_name);
    XFree(hint.res_class);
    return 0;
  }
  if (cmd == "pointer" && argc == 4) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, std::atoi(argv[2]), std::atoi(argv[3]));
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "move" && argc == 4) {
    XTestFakeMotionEvent(dpy, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "activate" && argc == 3) {
    auto ids = titled(dpy, argv[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s'\n", argv[2]);
      return 1;
    }
    const long id = static_cast<long>(ids.front());
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "click" && argc == 5) {
    auto ids = titled(dpy, argv[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s'\n", argv[2]);
      return 1;
    }
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, ids.front(), DefaultRootWindow(dpy), std::atoi(argv[3]), std::atoi(argv[4]), &root_x,
                          &root_y, &child);
    XTestFakeMotionEvent(dpy, -1, root_x, root_y, CurrentTime);
    XSync(dpy, False);
    // A pause between the move and the press lets the toolkit see the pointer enter, as a hand would.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    return 0;
  }
  if ((cmd == "type" || cmd == "key") && argc == 4) {
    if (!focus_window(dpy, argv[2])) return 1;
    if (cmd == "key") {
      const KeySym sym = XStringToKeysym(argv[3]);
      if (sym == NoSymbol || !press_keysym(dpy, sym)) {
        std::fprintf(stderr, "kelvaro-x11-window: no key '%s'\n", argv[3]);
        return 1;
      }
      return 0;
    }
    for (const char* c = argv[3]; *c; ++c) {
      // Printable ASCII keysyms are the characters' own codes.
      if (*c < 0x20 || *c > 0x7e || !press_keysym(dpy, static_cast<KeySym>(*c))) {
        std::fprintf(stderr, "kelvaro-x11-window: cannot type '%c'\n", *c);
        return 1;
      }
    }
    return 0;
  }
  if (cmd == "close" && argc == 3) {
    auto ids = titled(dpy, argv[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "kelvaro-x11-window: no viewable window titled '%s'\n", argv[2]);
      return 1;
    }
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    for (Window w : ids) {
      XEvent ev;
      std::memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(del);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, w, False, NoEventMask, &ev);
    }
    XSync(dpy, False);
    return 0;
  }
  return usage();
}
