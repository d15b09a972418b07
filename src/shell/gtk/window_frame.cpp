// The toplevel around a window's view, as its spec asks: size and its limits, place, frame and decorations,
// see-through or not, icon; then the view packed in, the page loaded and the window shown.
#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/embedded_texts.hpp"
#include "shell/gtk/pixbuf.hpp"
#include "shell/gtk/web_window.hpp"

namespace shell::gtk {

namespace {

void apply_size_limits(GtkWindow* win, const WindowSpec& spec) {
  if (!spec.min_width && !spec.min_height && !spec.max_width && !spec.max_height) return;
  GdkGeometry g{};
  int hints = 0;
  if (spec.min_width || spec.min_height) {
    g.min_width = static_cast<int>(spec.min_width.value_or(0));
    g.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    g.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    g.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(hints));
}

}  // namespace

void WebWindow::make_toplevel(const WindowSpec& spec) {
  window_ = GObjectPtr<GtkWidget>::sink(gtk_window_new(GTK_WINDOW_TOPLEVEL));  // GTK holds toplevels: ours too
  GtkWindow* win = gtk_window();
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(win, spec.resizable);
  // A window that cannot be resized takes its content's size, so the content asks for the window's.
  if (!spec.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view_.get()), static_cast<int>(spec.width), static_cast<int>(spec.height));
  apply_size_limits(win, spec);
}

void WebWindow::apply_frame(const WindowSpec& spec, bool composited) {
  GtkWindow* win = gtk_window();
  if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec.x && spec.y) gtk_window_move(win, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  if (spec.decorations) {
    gtk_window_set_decorated(win, TRUE);
  } else if (spec.shadow && composited) {
    // Frameless with a shadow: client-side decorations around an empty title bar draw the shadow and keep
    // the resize edges, and show no title bar.
    GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);  // floating: the window takes it
    gtk_widget_set_size_request(no_title, -1, 0);
    gtk_window_set_titlebar(win, no_title);
  } else {
    gtk_window_set_decorated(win, FALSE);
  }
  gtk_window_set_deletable(win, spec.closable);
  gtk_window_set_keep_above(win, spec.always_on_top);
  keep_above_ = spec.always_on_top;
  gtk_window_set_keep_below(win, spec.always_on_bottom && !spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  gtk_window_set_focus_on_map(win, spec.focus);
}

void WebWindow::apply_transparency(const WindowSpec& spec, bool composited) {
  if (!spec.transparent) return;
  if (!composited) {
    // Opaque: the page hears of it (page/opaque_window.js), and the view's background is black.
    add_page_script(std::string(embedded::opaque_window_js()));
    const GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(view_.get(), &black);
    return;
  }
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get())))
    gtk_widget_set_visual(window_.get(), rgba);
  gtk_widget_set_app_paintable(window_.get(), TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_.get(), &clear);
}

void WebWindow::apply_icon(const Context& context) {
  if (!context.default_window_icon) return;
  if (auto icon = pixbuf_of(*context.default_window_icon)) gtk_window_set_icon(gtk_window(), icon.get());
}

void WebWindow::pack_and_show(const WindowSpec& spec) {
  GtkWidget* view = GTK_WIDGET(view_.get());
  // Dropped files are not the page's business unless the window says so: no drop target, no navigation.
  if (!spec.drag_drop_enabled) gtk_drag_dest_unset(view);
  gtk_container_add(GTK_CONTAINER(window_.get()), view);
  gtk_widget_show(view);

  signals_.connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  signals_.connect(window_.get(), "window-state-event", G_CALLBACK(on_state), this);
  // Which window functions the window manager offers.
  gtk_widget_realize(window_.get());
  if (GdkWindow* gdk = gtk_widget_get_window(window_.get())) {
    int functions = GDK_FUNC_MOVE;
    if (spec.resizable) functions |= GDK_FUNC_RESIZE;
    if (spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (spec.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
  if (spec.maximized) gtk_window_maximize(gtk_window());
  if (spec.fullscreen) gtk_window_fullscreen(gtk_window());

  home_uri_ = own_url(scheme_, host_, spec.url);
  load_page(home_uri_);
  if (spec.visible) gtk_widget_show(window_.get());
}

}  // namespace shell::gtk
