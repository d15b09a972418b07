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
