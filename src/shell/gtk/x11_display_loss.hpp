#pragma once
// The end of the X display (logout, an X server that stopped): GDK's own handler of it ends the process on the
// spot with exit code 1, before the exit step could switch the system proxy off.

namespace shell::gtk {

// Once GTK has opened its display: when that X11 display's connection is lost, `on_lost` runs on the thread
// that met the loss (GTK's), then the process ends with exit code 1, as it did. Nothing for other displays.
void watch_display_loss(void (*on_lost)());

}  // namespace shell::gtk
