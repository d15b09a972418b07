#pragma once
// What the window manager would read off a window (kept apart: Xlib's macros clash with C++ names).
#include <string>
#include <vector>

namespace desktoptest {

// The atoms of _NET_WM_STATE, by name.
std::vector<std::string> net_wm_state(unsigned long xid);
// How many numbers _NET_WM_ICON holds (width, height, then a pixel each).
unsigned long icon_longs(unsigned long xid);

}  // namespace desktoptest

namespace desktoptest {

// Whether an EWMH window manager runs on the display (the root's _NET_SUPPORTING_WM_CHECK).
bool window_manager_running();
// _NET_FRAME_EXTENTS: left, right, top, bottom; empty when the window manager set none.
std::vector<long> frame_extents(unsigned long xid);
// Moves the pointer to a place on the screen, as a user's mouse would.
void warp_pointer(int x, int y);

// A top-level window as a dock sees it: its title (_NET_WM_NAME) and WM_CLASS (instance, class).
struct ClientWindow {
  unsigned long xid = 0;
  std::string title;
  std::string instance, window_class;
};
// The root's children whose _NET_WM_PID is `pid`.
std::vector<ClientWindow> windows_of_process(long pid);

}  // namespace desktoptest
