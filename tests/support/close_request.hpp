#pragma once
// A close request to a window, as a window manager sends it for its close button, Alt+F4 or a
// close asked by another program (WM_DELETE_WINDOW); and a window destroyed by another program,
// which asks nothing. Tests that use it link X11 and include this
// header last: Xlib's macros (None, Status, ...) would clash with names above it.

#include <string>

#include <X11/Xlib.h>

namespace brimlow::test {

// `window`: its X id in decimal, as xdotool gives it.
inline bool ask_to_close(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(window);
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, e.xclient.window, False, NoEventMask, &e) != 0;
  XCloseDisplay(display);
  return sent;
}

// Destroys `window` from this client, as a window manager's "close" that does not ask (xdotool
// windowclose) does: the owner only learns that it is gone. False when the server refused.
inline bool destroy_from_outside(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  static bool refused;
  refused = false;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    refused = true;
    return 0;
  });
  XDestroyWindow(display, std::stoul(window));
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return !refused;
}

}  // namespace brimlow::test
