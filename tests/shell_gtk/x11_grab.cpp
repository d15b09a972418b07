/*
 * Opens its own Xlib connection and grabs Alt plus the named key on the root window, keeping the
 * connection, and so the grab, until destruction.
 */
#include "x11_grab.hpp"

#include <X11/Xlib.h>

namespace desktoptest {

OtherClientGrab::OtherClientGrab(const char* keysym_name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XGrabKey(d, XKeysymToKeycode(d, XStringToKeysym(keysym_name)), Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(d, False);
  display_ = d;
}

OtherClientGrab::~OtherClientGrab() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace desktoptest
