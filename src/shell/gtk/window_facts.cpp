// Where a window stands and what it is, as the window facility and the tests read it: in physical pixels, on
// X11 from the X server itself.
#include <cmath>
#include <cstring>

#include "shell/gtk/web_window.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

namespace shell::gtk {

namespace {

bool prefers_dark(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  GCharPtr theme_name(theme);  // a string property's copy (transfer full)
  // Dark variants are named so: "Adwaita-dark", "Adwaita:dark".
  bool dark = prefer_dark;
  if (theme_name) {
    GCharPtr lower(g_ascii_strdown(theme_name.get(), -1));
    dark = dark || std::strstr(lower.get(), "dark") != nullptr;
  }
  return dark;
}

MonitorInfo monitor_info(GdkMonitor* monitor, int index) {
  MonitorInfo m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model && *model ? model : "monitor-" + std::to_string(index);
  const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  m.position = {r.x * scale, r.y * scale};
  m.size = {r.width * scale, r.height * scale};
  gdk_monitor_get_workarea(monitor, &r);
  m.work_position = {r.x * scale, r.y * scale};
  m.work_size = {r.width * scale, r.height * scale};
  m.scale_factor = static_cast<double>(scale);
  return m;
}

#ifdef GDK_WINDOWING_X11
// The content and the frame of an X window on the screen, in the X server's pixels.
struct ScreenPlace {
  PhysicalPosition inner_position, outer_position;
  PhysicalSize inner_size, outer_size;
};

// GDK answers places in its own pixels, the X server's divided by the scale with the remainder dropped: at
// scale 2 a window manager's 1-pixel border would put the window a pixel off. So they are asked of the X
// server, the frame as GDK finds it: the window manager's _NET_FRAME_EXTENTS, else the window's ancestor
// just below the root.
std::optional<ScreenPlace> x11_place(GdkWindow* gdk) {
  if (!GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gdk);
  ::Display* d = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  gdk_x11_display_error_trap_push(display);
  std::optional<ScreenPlace> out;
  ::Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(d, xid, &root, &x, &y, &width, &height, &border, &depth) &&
      XTranslateCoordinates(d, xid, root, 0, 0, &x, &y, &child)) {
    ScreenPlace p;
    p.inner_position = {x, y};
    p.inner_size = {width, height};
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom extents_atom = gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS");
    if (XGetWindowProperty(d, xid, extents_atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_CARDINAL && format == 32 && count == 4 && data) {
      const auto* e = reinterpret_cast<const long*>(data);  // left, right, top, bottom
      p.outer_position = {x - e[0], y - e[2]};
      p.outer_size = {std::int64_t{width} + e[0] + e[1], std::int64_t{height} + e[2] + e[3]};
      out = p;
    } else {
      // No EWMH window manager: the frame is the window's ancestor whose parent is the root (a few levels).
      ::Window frame = xid, parent = 0;
      bool found = false;
      for (int level = 0; level < 16 && !found; ++level) {
        ::Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, frame, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == root) found = true;
        else frame = parent;
      }
      if (found && XGetGeometry(d, frame, &root, &x, &y, &width, &height, &border, &depth)) {
        p.outer_position = {x, y};
        p.outer_size = {width, height};
        out = p;
      }
    }
    if (data) XFree(data);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}
#endif

}  // namespace

WindowFacts WebWindow::facts() const {
  WindowFacts f;
  GtkWindow* win = gtk_window();
  f.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  const std::int64_t scale = gdk ? gdk_window_get_scale_factor(gdk) : gtk_widget_get_scale_factor(window_.get());
  f.scale_factor = static_cast<double>(scale);
#ifdef GDK_WINDOWING_X11
  const std::optional<ScreenPlace> place = gdk ? x11_place(gdk) : std::nullopt;
  if (place) {
    f.inner_position = place->inner_position;
    f.inner_size = place->inner_size;
    f.outer_position = place->outer_position;
    f.outer_size = place->outer_size;
  }
#else
  constexpr bool place = false;
#endif
  if (gdk && !place) {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    f.inner_position = {x * scale, y * scale};
    f.inner_size = {gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale};
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    f.outer_position = {frame.x * scale, frame.y * scale};
    f.outer_size = {frame.width * scale, frame.height * scale};
  }
  f.visible = is_visible();
  f.minimized = minimized_;
  f.maximized = maximized_;
  f.fullscreen = fullscreen_;
  f.focused = gtk_window_is_active(win);
  f.always_on_top = keep_above_;
  f.decorated = gtk_window_get_decorated(win) && !gtk_window_get_titlebar(win);
  f.resizable = gtk_window_get_resizable(win);
  f.maximizable = maximizable_;
  f.minimizable = minimizable_;
  f.closable = gtk_window_get_deletable(win);
  f.enabled = gtk_widget_get_sensitive(window_.get());
  f.dark_theme = prefers_dark(window_.get());
  int vx = 0, vy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_.get()), window_.get(), 0, 0, &vx, &vy);
  f.webview_position = {vx * scale, vy * scale};
  f.webview_size = {gtk_widget_get_allocated_width(GTK_WIDGET(view_.get())) * scale,
                    gtk_widget_get_allocated_height(GTK_WIDGET(view_.get())) * scale};
  return f;
}

Monitors WebWindow::monitors() const {
  Monitors out;
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  GdkMonitor* current = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    if (monitor == primary) out.primary = out.all.size();
    if (monitor == current) out.current = out.all.size();
    out.all.push_back(monitor_info(monitor, i));
  }
  return out;
}

Result<PhysicalPosition> WebWindow::cursor_position() const {
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return error("the display has no pointer");
  // In GDK's pixels, with the X server's remainder kept as a fraction.
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  const double scale = gtk_widget_get_scale_factor(window_.get());
  // The pixel under the pointer: a fraction belongs to the pixel it is in.
  return PhysicalPosition{static_cast<std::int64_t>(std::floor(x * scale)),
                          static_cast<std::int64_t>(std::floor(y * scale))};
}

Result<> WebWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return error("window " + label_ + " is on no monitor");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The window manager places the frame, so the frame is what goes in the middle.
  int width = 0, height = 0;
  if (gdk && gtk_widget_get_mapped(window_.get())) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(gtk_window(), &width, &height);
  }
  gtk_window_move(gtk_window(), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

WindowSnapshot WebWindow::snapshot() const {
  WindowSnapshot s;
  if (!window_) return s;
  GtkWindow* win = gtk_window();
  s.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  s.uri = committed_uri_;
  s.visible = is_visible();
  s.minimized = minimized_;
  s.maximized = maximized_;
  s.keep_above = keep_above_;
  s.decorated = gtk_window_get_decorated(win) && !gtk_window_get_titlebar(win);
  s.resizable = gtk_window_get_resizable(win);
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(win);
  s.rgba_visual =
      gtk_widget_get_visual(window_.get()) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get()));
  s.accepts_drops = gtk_drag_dest_get_target_list(GTK_WIDGET(view_.get())) != nullptr;
  s.devtools_open = webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_.get())) != nullptr;
  gtk_window_get_size(win, &s.width, &s.height);
  gtk_window_get_position(win, &s.x, &s.y);
  s.progress_state = progress_state_;
  s.progress = progress_;
  s.other_frame_messages = other_frame_messages_;
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* gdk = gtk_widget_get_window(window_.get()); gdk && GDK_IS_X11_WINDOW(gdk)) s.xid = GDK_WINDOW_XID(gdk);
#endif
  return s;
}

}  // namespace shell::gtk
