#include "shell/gtk/web_window.hpp"

#include "shell/gtk/bridge_message.hpp"

namespace shell::gtk {

namespace {

GObjectPtr<WebKitSettings> web_settings(const WindowSpec& spec) {
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());  // (transfer full)
  webkit_settings_set_enable_developer_extras(settings.get(), spec.devtools);
  // Our pages are plain documents: drawn on the CPU, the web process loads no GL driver (tens of MiB with Mesa).
  if (!separate_web_processes())
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace

Result<std::shared_ptr<WebWindow>> WebWindow::create(std::weak_ptr<GtkBackend> backend, const WindowSpec& spec,
                                                     const Context& context, WebKitWebContext* web_context,
                                                     const std::vector<std::string>& page_scripts,
                                                     const std::shared_ptr<WebWindow>& lead) {
  std::shared_ptr<WebWindow> w(new WebWindow());
  w->backend_ = std::move(backend);
  w->label_ = spec.label;
  w->scheme_ = context.webview_scheme;
  w->host_ = context.webview_host;
  w->maximizable_ = spec.maximizable;
  w->minimizable_ = spec.minimizable;
  if (auto bridged = w->attach_page_bridge(page_scripts); !bridged)
    return error("window " + spec.label + ": no key for its page bridge: " + bridged.error());
  if (lead) {
    w->lead_ = lead;
    std::erase_if(lead->followers_, [](const std::weak_ptr<WebWindow>& f) { return f.expired(); });
    lead->followers_.push_back(w);
  }
  w->make_view(spec, web_context, lead ? lead->view() : nullptr);
  w->make_toplevel(spec);
  // Without a compositor nothing can be see-through or cast a shadow: an RGBA window shows black where the page
  // is clear, and client-side decorations draw a light frame instead of a shadow. Such a window is opaque.
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w->window_.get()));
  w->apply_frame(spec, composited);
  w->apply_transparency(spec, composited);
  w->apply_icon(context);
  w->pack_and_show(spec);
  return w;
}

void WebWindow::make_view(const WindowSpec& spec, WebKitWebContext* web_context, WebKitWebView* related) {
  const auto settings = web_settings(spec);
  // A related view shares the other's web process (and its web context); its settings and scripts stay its own.
  const char* shared_by = related ? "related-view" : "web-context";
  gpointer shared = related ? static_cast<gpointer>(related) : static_cast<gpointer>(web_context);
  // A new widget is floating: ours is the reference sunk here, the window takes one more when it is packed.
  view_ = GObjectPtr<WebKitWebView>::sink(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, shared_by, shared, "user-content-manager", content_.get(),
                                   "settings", settings.get(), nullptr)));
  signals_.connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  signals_.connect(view_.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  signals_.connect(view_.get(), "button-press-event", G_CALLBACK(on_button), this);
  signals_.connect(view_.get(), "button-release-event", G_CALLBACK(on_button), this);
  // The inspector window closed by the user counts as closed for the next toggle.
  signals_.connect(
      webkit_web_view_get_inspector(view_.get()), "closed",
      G_CALLBACK(+[](WebKitWebInspector*, gpointer self) { static_cast<WebWindow*>(self)->devtools_open_ = false; }),
      this);
}

WebWindow::~WebWindow() { destroy(); }

void WebWindow::destroy() {
  if (!window_) return;
  stop_waiting();
  lead_wait_source_.reset();
  reload_source_.reset();
  // Those waiting for this window's page go ahead.
  release_followers();
  followers_.clear();
  waiting_events_.clear();
  signals_.disconnect_all();
  detach_page_bridge();
  // The widgets go first (the view's web page with them), then our references.
  gtk_widget_destroy(window_.get());
  window_.reset();
  view_.reset();
  content_.reset();
}

void WebWindow::load_page(const std::string& uri) {
  lead_wait_source_.reset();
  pending_uri_.clear();
  auto lead = lead_.lock();
  if (!lead || lead->destroyed() || lead->committed_in_process_) {
    webkit_web_view_load_uri(view_.get(), uri.c_str());
    return;
  }
  pending_uri_ = uri;
  lead_wait_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kMaxLeadWaitMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebWindow*>(data);
        self->lead_wait_source_.ended();
        self->lead_settled();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WebWindow::release_followers() {
  for (const auto& weak : followers_)
    if (auto f = weak.lock()) f->lead_settled();
}

void WebWindow::lead_settled() {
  lead_wait_source_.reset();
  if (pending_uri_.empty() || !view_) return;
  const std::string uri = std::exchange(pending_uri_, {});
  webkit_web_view_load_uri(view_.get(), uri.c_str());
}

Result<> WebWindow::show() {
  gtk_widget_show(window_.get());
  return {};
}

Result<> WebWindow::hide() {
  gtk_widget_hide(window_.get());
  return {};
}

Result<> WebWindow::minimize() {
  gtk_window_iconify(gtk_window());
  return {};
}

Result<> WebWindow::unminimize() {
  gtk_window_deiconify(gtk_window());
  return {};
}

Result<> WebWindow::toggle_maximize() {
  if (maximized_) gtk_window_unmaximize(gtk_window());
  else gtk_window_maximize(gtk_window());
  return {};
}

Result<> WebWindow::set_focus() {
  gtk_window_present_with_time(gtk_window(), gtk_get_current_event_time());
  return {};
}

Result<> WebWindow::start_dragging() {
  // The page asks once a button went down on a drag region; the window manager takes the held button over.
  if (!press_.down) return error("no mouse button is held down in window " + label_);
  gtk_window_begin_move_drag(gtk_window(), static_cast<int>(press_.button), static_cast<int>(press_.x_root),
                             static_cast<int>(press_.y_root), press_.time);
  press_.down = false;
  return {};
}

Result<> WebWindow::toggle_devtools() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_.get());
  // Also open when the user opened it from the page's context menu; the flag covers a show whose view WebKit
  // has not made yet.
  if (devtools_open_ || webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
    devtools_open_ = false;
    return {};
  }
  // A window configured without developer tools gets them when the page asks for them.
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  if (!webkit_settings_get_enable_developer_extras(settings))
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_web_inspector_show(inspector);
  devtools_open_ = true;
  return {};
}

bool WebWindow::is_visible() const { return gtk_widget_get_visible(window_.get()); }

void WebWindow::set_progress(ProgressState state, std::optional<std::uint64_t> progress) {
  progress_state_ = state;
  progress_ = progress;
}

void WebWindow::set_title(const std::string& title) { gtk_window_set_title(gtk_window(), title.c_str()); }

bool WebWindow::shows_own_content() const { return is_own_origin(committed_uri_, scheme_, host_); }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The application decides: a close request it may prevent, then destroy() when it does not.
  if (auto b = self->backend_.lock()) {
    std::weak_ptr<GtkBackend> weak = b;
    std::string label = self->label_;
    b->post([weak, label] {
      auto backend = weak.lock();
      if (backend && backend->hooks().close_requested) backend->hooks().close_requested(label);
    });
  }
  return TRUE;
}

gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean WebWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->press_ = Press{true, event->button, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->press_.down = false;
  }
  return FALSE;
}

}  // namespace shell::gtk
