#include "shell/gtk/x11_display_loss.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <string>

#include "util/diag.hpp"

namespace shell::gtk {

namespace {

int (*g_previous)(Display*) = nullptr;
void (*g_on_lost)() = nullptr;

// Xlib ends the process when an I/O error handler returns, so this one never does. The steps it runs need no
// display; one that touched it all the same would come back here and end the process at once.
int on_io_error(Display* display) {
  GdkDisplay* gdk = gdk_display_get_default();
  const bool ours = gdk && GDK_IS_X11_DISPLAY(gdk) && gdk_x11_display_get_xdisplay(gdk) == display;
  if (!ours) return g_previous ? g_previous(display) : (::_exit(1), 0);
  static bool ending = false;
  if (ending) ::_exit(1);
  ending = true;
  util::eprint_line(std::string("the display ") + (display ? DisplayString(display) : "") +
                    " has gone (the session ended or its X server stopped); the program ends");
  if (g_on_lost) g_on_lost();
  util::flush_std_streams();
  ::_exit(1);
}

}  // namespace

void watch_display_loss(void (*on_lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  g_on_lost = on_lost;
  auto previous = XSetIOErrorHandler(on_io_error);
  if (previous != on_io_error) g_previous = previous;
}

}  // namespace shell::gtk
