/*
 * Reads EWMH and ICCCM properties off windows of the test's X server, moves its pointer, and lists
 * a process's top-level windows. Each reader opens a fresh connection through read_property, which
 * hands the raw property data to a callback and frees it afterwards. When the display cannot be
 * opened or the property is absent, the callback never runs and the caller returns its starting
 * value: empty, zero or false.
 */
#include "x11_props.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desktoptest {

namespace {

// Asks for up to 65536 32-bit units of the property in the given type; Xlib hands back format-32
// items as C longs, so callers cast the data to Atom or long, and `count` is in items, not bytes.
template <class F>
void read_property(unsigned long xid, const char* name, Atom type, F use) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  Atom actual;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, xid, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    use(d, data, count);
    XFree(data);
  }
  XCloseDisplay(d);
}

}  // namespace

std::vector<std::string> net_wm_state(unsigned long xid) {
  std::vector<std::string> out;
  read_property(xid, "_NET_WM_STATE", XA_ATOM, [&](Display* d, unsigned char* data, unsigned long count) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
  });
  return out;
}

unsigned long icon_longs(unsigned long xid) {
  unsigned long n = 0;
  read_property(xid, "_NET_WM_ICON", XA_CARDINAL, [&](Display*, unsigned char*, unsigned long count) { n = count; });
  return n;
}

}  // namespace desktoptest

namespace desktoptest {

bool window_manager_running() {
  bool running = false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const unsigned long root = DefaultRootWindow(d);
  // Only the root's id is needed from this connection; read_property opens its own, and the id
  // stays valid across connections.
  XCloseDisplay(d);
  read_property(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW,
                [&](Display*, unsigned char*, unsigned long count) { running = count == 1; });
  return running;
}

std::vector<long> frame_extents(unsigned long xid) {
  std::vector<long> out;
  read_property(xid, "_NET_FRAME_EXTENTS", XA_CARDINAL, [&](Display*, unsigned char* data, unsigned long count) {
    auto* values = reinterpret_cast<long*>(data);
    // Anything but four values is dropped, so an empty result means no frame yet; framed() in the
    // window test relies on size 4.
    if (count == 4) out.assign(values, values + 4);
  });
  return out;
}

void warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

std::vector<ClientWindow> windows_of_process(long pid) {
  std::vector<ClientWindow> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      long owner = -1;
      read_property(children[i], "_NET_WM_PID", XA_CARDINAL, [&](Display*, unsigned char* data, unsigned long count) {
        if (count == 1) owner = *reinterpret_cast<long*>(data);
      });
      if (owner != pid) continue;
      ClientWindow w;
      w.xid = children[i];
      read_property(children[i], "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False),
                    [&](Display*, unsigned char* data, unsigned long count) {
                      // UTF8_STRING is format 8, so `count` is the byte length and the title is
                      // taken by length.
                      w.title.assign(reinterpret_cast<char*>(data), count);
                    });
      XClassHint hint{};
      if (XGetClassHint(d, children[i], &hint)) {
        w.instance = hint.res_name ? hint.res_name : "";
        w.window_class = hint.res_class ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      out.push_back(std::move(w));
    }
    XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace desktoptest
