#include "shell/gtk/web_window.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/gtk/bridge_message.hpp"
#include "util/diag.hpp"
#include "util/gcc12_string_warnings.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

namespace shell::gtk {

namespace {

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() < std::size_t{image.width} * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Reads one property of the posted object; the caller owns the result (or null when it is undefined).
JSCValue* property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (v && jsc_value_is_undefined(v)) {
    g_object_unref(v);
    return nullptr;
  }
  return v;
}

PostedMessage posted_message(JSCValue* value) {
  PostedMessage m;
  if (!jsc_value_is_object(value)) return m;
  if (JSCValue* id = property(value, "id")) {
    if (jsc_value_is_number(id)) m.id = jsc_value_to_double(id);
    g_object_unref(id);
  }
  if (JSCValue* cmd = property(value, "cmd")) {
    if (jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      m.cmd = text;
      g_free(text);
    }
    g_object_unref(cmd);
  }
  if (JSCValue* args = property(value, "args")) {
    char* json = jsc_value_to_json(args, 0);
    // A failed conversion leaves an exception on the context; it is ours to clear.
    jsc_context_clear_exception(jsc_value_get_context(args));
    if (json) {
      m.args = PostedMessage::Args::Text;
      m.args_text = json;
      g_free(json);
    } else {
      m.args = PostedMessage::Args::Unreadable;
    }
    g_object_unref(args);
  }
  return m;
}

// The page's console, passed on to the shell when VORNA_WEBVIEW_CONSOLE=1: the console's calls, uncaught errors,
// unhandled rejections and the content policy's refusals. It runs before the page's own scripts and keeps the
// handler it found, so a page that replaces console methods later still reaches it.
constexpr const char* kConsoleScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornaConsole;
  if (!handler) return;
  const limit = 8192;
  const show = (part) => {
    if (typeof part === "string") return part;
    if (part instanceof Error) return part.stack ? `${part}\n${part.stack}` : String(part);
    try {
      const json = JSON.stringify(part);
      return json === undefined ? String(part) : json;
    } catch {
      return String(part);
    }
  };
  const post = (level, parts) => {
    let text;
    try {
      text = parts.map(show).join(" ");
    } catch {
      text = "(a message that cannot be shown)";
    }
    if (text.length > limit) text = text.slice(0, limit) + "...";
    try {
      handler.postMessage({ level, text });
    } catch {}
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...args) {
      post(level, args);
      return original.apply(this, args);
    };
  }
  addEventListener("error", (e) => {
    if (e instanceof ErrorEvent) post("error", [`uncaught ${e.message} (${e.filename}:${e.lineno}:${e.colno})`]);
  });
  addEventListener("unhandledrejection", (e) => post("error", ["unhandled rejection:", e.reason]));
  addEventListener("securitypolicyviolation", (e) =>
    post("error", [`refused by the content policy (${e.violatedDirective}): ${e.blockedURI}`]));
})();)js";

constexpr const char* kConsoleHandler = "vornaConsole";

// Tells the shell when the page's scripts have run: DOMContentLoaded comes after every deferred and module
// script, so the page's event handlers are in place by then. WebKit's own end of the load can come earlier.
constexpr const char* kReadyHandler = "vornaReady";
constexpr const char* kReadyScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornaReady;
  if (!handler) return;
  const ready = () => handler.postMessage(null);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();)js";
constexpr std::size_t kMaxConsoleText = 8192;

bool console_wanted() {
  const char* v = std::getenv("VORNA_WEBVIEW_CONSOLE");
  return v && std::string_view(v) == "1";
}

// One line, whatever the page wrote: line breaks and other controls are spelled out.
std::string console_line(const std::string& label, std::string_view level, std::string_view text) {
  std::string out = "console " + label + " " + std::string(level) + ": ";
  for (unsigned char c : text.substr(0, kMaxConsoleText)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += '?';
    else out += static_cast<char>(c);
  }
  if (text.size() > kMaxConsoleText) out += "...";
  return out;
}

}  // namespace

Result<std::shared_ptr<WebWindow>> WebWindow::create(std::weak_ptr<GtkBackend> backend, const WindowSpec& spec,
                                                     const Context& context, WebKitWebContext* web_context,
                                                     const std::vector<std::string>& page_scripts,
                                                     WebKitWebView* related) {
  std::shared_ptr<WebWindow> w(new WebWindow());
  w->backend_ = std::move(backend);
  w->label_ = spec.label;
  w->scheme_ = context.webview_scheme;
  w->host_ = context.webview_host;
  w->maximizable_ = spec.maximizable;
  w->minimizable_ = spec.minimizable;

  auto token = make_frame_token();
  if (!token) return error("window " + spec.label + ": no key for its page bridge: " + token.error());
  w->frame_token_ = std::move(*token);
  w->content_ = webkit_user_content_manager_new();
  {
    // First of all scripts, and only where our own pages are: the key must reach no other document.
    const std::string own = own_url(w->scheme_, w->host_, "*");
    const gchar* const allow[] = {own.c_str(), nullptr};
    const std::string guard = frame_guard_script(w->frame_token_);
    WebKitUserScript* s = webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content_, s);
    webkit_user_script_unref(s);
  }
  for (const auto& script : page_scripts) w->add_page_script(script);
  g_signal_connect(w->content_, ("script-message-received::" + std::string(kBridgeHandler)).c_str(),
                   G_CALLBACK(on_message), w.get());
  webkit_user_content_manager_register_script_message_handler(w->content_, std::string(kBridgeHandler).c_str());
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  g_signal_connect(w->content_, (std::string("script-message-received::") + kReadyHandler).c_str(),
                   G_CALLBACK(on_page_ready), w.get());
  VORNA_GCC12_STRING_WARNINGS_END
  webkit_user_content_manager_register_script_message_handler(w->content_, kReadyHandler);
  w->add_page_script(kReadyScript);
  w->console_to_stderr_ = console_wanted();
  if (w->console_to_stderr_) {
    VORNA_GCC12_STRING_WARNINGS_BEGIN
    g_signal_connect(w->content_, (std::string("script-message-received::") + kConsoleHandler).c_str(),
                     G_CALLBACK(on_console), w.get());
    VORNA_GCC12_STRING_WARNINGS_END
    webkit_user_content_manager_register_script_message_handler(w->content_, kConsoleHandler);
    w->add_page_script(kConsoleScript);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);
  // Our pages are plain documents: drawn on the CPU, the web process loads no GL driver (tens of MiB with Mesa).
  if (!separate_web_processes())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view shares the other's web process (and its web context); its settings and scripts stay its own.
  if (related)
    w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                            w->content_, "settings", settings, nullptr));
  else
    w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            w->content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view_, "button-press-event", G_CALLBACK(on_button), w.get());
  g_signal_connect(w->view_, "button-release-event", G_CALLBACK(on_button), w.get());
  // The inspector window closed by the user counts as closed for the next toggle.
  g_signal_connect(webkit_web_view_get_inspector(w->view_), "closed",
                   G_CALLBACK(+[](WebKitWebInspector*, gpointer self) { static_cast<WebWindow*>(self)->devtools_open_ = false; }),
                   w.get());

  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(w->window_);
  GtkWindow* win = GTK_WINDOW(w->window_);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(win, spec.resizable);
  // A window that cannot be resized takes its content's size, so the content asks for the window's.
  if (!spec.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(w->view_), static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_width || spec.min_height || spec.max_width || spec.max_height) {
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
  if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec.x && spec.y) gtk_window_move(win, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  // Without a compositor nothing can be see-through or cast a shadow: an RGBA window shows black where the page
  // is clear, and client-side decorations draw a light frame instead of a shadow. Such a window is opaque.
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w->window_));
  if (spec.decorations) {
    gtk_window_set_decorated(win, TRUE);
  } else if (spec.shadow && composited) {
    // Frameless with a shadow: client-side decorations around an empty title bar draw the shadow and keep
    // the resize edges, and show no title bar.
    GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(no_title, -1, 0);
    gtk_window_set_titlebar(win, no_title);
  } else {
    gtk_window_set_decorated(win, FALSE);
  }
  gtk_window_set_deletable(win, spec.closable);
  gtk_window_set_keep_above(win, spec.always_on_top);
  w->keep_above_ = spec.always_on_top;
  gtk_window_set_keep_below(win, spec.always_on_bottom && !spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  gtk_window_set_focus_on_map(win, spec.focus);
  if (spec.transparent && !composited) {
    // The page learns it before its styles apply, and paints its own background to the edges.
    w->add_page_script("document.documentElement.dataset.opaqueWindow = '';");
    const GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(w->view_, &black);
  } else if (spec.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window_)))
      gtk_widget_set_visual(w->window_, rgba);
    gtk_widget_set_app_paintable(w->window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view_, &clear);
  }
  if (context.default_window_icon)
    if (GdkPixbuf* icon = pixbuf_of(*context.default_window_icon)) {
      gtk_window_set_icon(win, icon);
      g_object_unref(icon);
    }
  // Dropped files are not the page's business unless the window says so: no drop target, no navigation.
  if (!spec.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(w->view_));
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
  gtk_widget_show(GTK_WIDGET(w->view_));

  g_signal_connect(w->window_, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window_, "window-state-event", G_CALLBACK(on_state), w.get());
  // Which window functions the window manager offers.
  gtk_widget_realize(w->window_);
  if (GdkWindow* gdk = gtk_widget_get_window(w->window_)) {
    int functions = GDK_FUNC_MOVE;
    if (spec.resizable) functions |= GDK_FUNC_RESIZE;
    if (spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (spec.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
  if (spec.maximized) gtk_window_maximize(win);
  if (spec.fullscreen) gtk_window_fullscreen(win);

  w->home_uri_ = own_url(w->scheme_, w->host_, spec.url);
  webkit_web_view_load_uri(w->view_, w->home_uri_.c_str());
  if (spec.visible) gtk_widget_show(w->window_);
  return w;
}

WebWindow::~WebWindow() { destroy(); }

void WebWindow::add_page_script(const std::string& script) {
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, s);
  webkit_user_script_unref(s);
}

void WebWindow::destroy() {
  if (!window_) return;
  stop_waiting();
  waiting_events_.clear();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_), this);
  webkit_user_content_manager_unregister_script_message_handler(content_, std::string(kBridgeHandler).c_str());
  webkit_user_content_manager_unregister_script_message_handler(content_, kReadyHandler);
  if (console_to_stderr_) webkit_user_content_manager_unregister_script_message_handler(content_, kConsoleHandler);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(content_);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
}

Result<> WebWindow::show() {
  gtk_widget_show(window_);
  return {};
}

Result<> WebWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}

Result<> WebWindow::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<> WebWindow::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<> WebWindow::toggle_maximize() {
  if (maximized_)
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Result<> WebWindow::set_focus() {
  gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
  return {};
}

Result<> WebWindow::start_dragging() {
  // The page asks once a button went down on a drag region; the window manager takes the held button over.
  if (!press_.down) return error("no mouse button is held down in window " + label_);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(press_.button), static_cast<int>(press_.x_root),
                             static_cast<int>(press_.y_root), press_.time);
  press_.down = false;
  return {};
}

Result<> WebWindow::toggle_devtools() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // Also open when the user opened it from the page's context menu; the flag covers a show whose view WebKit
  // has not made yet.
  if (devtools_open_ || webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
    devtools_open_ = false;
    return {};
  }
  // A window configured without developer tools gets them when the page asks for them.
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!webkit_settings_get_enable_developer_extras(settings)) webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_web_inspector_show(inspector);
  devtools_open_ = true;
  return {};
}

bool WebWindow::is_visible() const { return gtk_widget_get_visible(window_); }

void WebWindow::set_progress(ProgressState state, std::optional<std::uint64_t> progress) {
  progress_state_ = state;
  progress_ = progress;
}

void WebWindow::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

bool WebWindow::shows_own_content() const { return is_own_origin(committed_uri_, scheme_, host_); }

void WebWindow::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::send_event(const std::string& name, const Json& payload) {
  // Events carry the application's data (sign-in results among them): a page from elsewhere gets none.
  if (!shows_own_content()) return;
  run_script(event_script(name, payload));
}

void WebWindow::deliver_event(const std::string& name, const Json& payload) {
  if (page_ready_ && !provisional_) return send_event(name, payload);
  // Until its modules have run, the page has no handler: a script sent now would be lost.
  if (waiting_events_.size() >= kMaxWaitingEvents) {
    waiting_events_.pop_front();
    if (!said_overflow_)
      util::eprint_line("window " + label_ + ": more than " + std::to_string(kMaxWaitingEvents) +
                        " events wait for its page to load; the oldest are dropped");
    said_overflow_ = true;
  }
  // With the page console on, what waited is told too: a developer can then see that a link came early.
  if (console_to_stderr_) util::eprint_line("window " + label_ + ": event " + name + " waits for its page to load");
  waiting_events_.emplace_back(name, payload);
  if (wait_source_) return;
  wait_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kMaxPageWaitMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebWindow*>(data);
        self->wait_source_ = 0;
        util::eprint_line("window " + self->label_ + ": its page has not loaded in " +
                          std::to_string(kMaxPageWaitMs / 1000) + " s; " +
                          std::to_string(self->waiting_events_.size()) + " waiting events go to it as it stands");
        self->page_ready_ = true;  // until the next document
        self->provisional_ = false;
        self->flush_waiting_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WebWindow::flush_waiting_events() {
  stop_waiting();
  auto events = std::move(waiting_events_);
  waiting_events_.clear();
  said_overflow_ = false;
  for (const auto& [name, payload] : events) send_event(name, payload);
}

void WebWindow::stop_waiting() {
  if (wait_source_) g_source_remove(wait_source_);
  wait_source_ = 0;
}

void WebWindow::answer(std::uint64_t generation, std::uint64_t id, const Reply& reply) {
  // A page loaded since the call has its own ids; the answer belongs to the page that is gone.
  if (generation != generation_) return;
  run_script(reply_script(id, reply));
}

WebWindow::Posted WebWindow::sender_of(JSCValue* value) {
  // A page from elsewhere has no key and needs none: all it may do is be refused as a remote caller.
  if (!shows_own_content()) return {Sender::ForeignPage, JSC_VALUE(g_object_ref(value))};
  if (jsc_value_is_object(value)) {
    bool keyed = false;
    if (JSCValue* token = property(value, "token")) {
      if (jsc_value_is_string(token)) {
        char* text = jsc_value_to_string(token);
        keyed = text && frame_token_ == text;
        g_free(text);
      }
      g_object_unref(token);
    }
    if (keyed) {
      JSCValue* message = property(value, "message");
      return {Sender::TopFrame, message ? message : jsc_value_new_undefined(jsc_value_get_context(value))};
    }
  }
  // Another frame of our page: its own handlers post unwrapped. Answering it would put replies with ids it
  // chose into our page, so nothing is sent back.
  ++other_frame_messages_;
  if (said_other_frame_ != generation_ + 1) {
    said_other_frame_ = generation_ + 1;
    util::eprint_line("bridge: window " + label_ +
                      ": a frame that is not its page's top frame posted to the shell; dropped (and the rest from "
                      "this page's frames)");
  }
  return {Sender::OtherFrame, nullptr};
}

void WebWindow::handle_message(JSCValue* posted) {
  auto backend = backend_.lock();
  if (!backend) return;
  Posted from = sender_of(posted);
  if (from.sender == Sender::OtherFrame) return;
  JSCValue* value = from.message;
  ReadMessage read = read_posted_message(posted_message(value));
  g_object_unref(value);
  if (auto* dropped = std::get_if<Unanswerable>(&read)) {
    util::eprint_line("bridge: window " + label_ + " posted a message nobody can answer: " + dropped->why);
    return;
  }
  if (auto* refused = std::get_if<BridgeRefusal>(&read)) {
    answer(generation_, refused->id, Reply{false, Json(refused->message)});
    return;
  }
  auto& call = std::get<BridgeCall>(read);
  Invoke invoke;
  invoke.name = call.cmd;
  invoke.body = std::move(call.args);
  invoke.window_label = label_;
  invoke.local_origin = from.sender == Sender::TopFrame;
  std::weak_ptr<WebWindow> weak = weak_from_this();
  std::weak_ptr<GtkBackend> weak_backend = backend_;
  const std::uint64_t generation = generation_, id = call.id;
  // Answers may come from any thread; they reach the page on the main loop.
  Resolver resolver(invoke.name, [weak, weak_backend, generation, id](Reply reply) {
    auto b = weak_backend.lock();
    if (!b) return;
    b->post([weak, generation, id, reply = std::move(reply)] {
      if (auto w = weak.lock()) w->answer(generation, id, reply);
    });
  });
  backend->post([weak_backend, invoke = std::move(invoke), resolver]() mutable {
    auto b = weak_backend.lock();
    if (b && b->hooks().invoke) b->hooks().invoke(std::move(invoke), resolver);
  });
}

void WebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<WebWindow*>(self)->handle_message(webkit_javascript_result_get_js_value(result));
}

void WebWindow::on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  Posted from = self->sender_of(webkit_javascript_result_get_js_value(result));
  if (from.sender == Sender::OtherFrame) return;
  JSCValue* value = from.message;
  struct Unref {
    JSCValue* v;
    ~Unref() { g_object_unref(v); }
  } unref{value};
  if (!jsc_value_is_object(value)) return;
  auto text_of = [&](const char* name) {
    std::string out;
    if (JSCValue* v = property(value, name)) {
      if (jsc_value_is_string(v)) {
        char* t = jsc_value_to_string(v);
        out = t;
        g_free(t);
      }
      g_object_unref(v);
    }
    return out;
  };
  std::string level = text_of("level");
  if (level != "log" && level != "info" && level != "warn" && level != "error" && level != "debug") level = "log";
  util::eprint_line(console_line(self->label_, level, text_of("text")));
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The page now shown is about to go: what is raised from now on is for the next one.
      self->provisional_ = true;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      self->provisional_ = false;
      self->page_ready_ = false;
      ++self->generation_;
      const char* uri = webkit_web_view_get_uri(view);
      self->committed_uri_ = uri ? uri : "";
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      // Also after a load that failed before committing: the old page stays and takes what waited.
      self->provisional_ = false;
      if (self->page_ready_) self->flush_waiting_events();
      break;
    default:
      break;
  }
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const gint64 now = g_get_monotonic_time();
  if (now - self->last_reload_us_ > gint64{kPageReloadWindowMs} * 1000) self->reloads_ = 0;  // a page that lasted
  const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "ended";
  if (self->reloads_ >= kMaxPageReloads) {
    util::eprint_line("window " + self->label_ + ": its web process " + why + " again, " +
                      std::to_string(self->reloads_ + 1) + " times in a row; its page is not loaded again");
    return;
  }
  ++self->reloads_;
  self->last_reload_us_ = now;
  util::eprint_line("window " + self->label_ + ": its web process " + why + "; its page is loaded again");
  // What is raised from now waits for the new page, as for the first one.
  self->page_ready_ = false;
  const std::string uri = self->shows_own_content() ? self->committed_uri_ : self->home_uri_;
  webkit_web_view_load_uri(view, uri.c_str());
}

void WebWindow::on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A frame saying so early would have events go to a page without its handlers.
  Posted from = self->sender_of(webkit_javascript_result_get_js_value(result));
  if (from.sender == Sender::OtherFrame) return;
  g_object_unref(from.message);
  self->page_ready_ = true;
  if (!self->provisional_) self->flush_waiting_events();
}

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

// ---- the window and webview facilities

namespace {

bool prefers_dark(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // Dark variants are named so: "Adwaita-dark", "Adwaita:dark".
  bool dark = prefer_dark;
  if (theme) {
    gchar* lower = g_ascii_strdown(theme, -1);
    dark = dark || std::strstr(lower, "dark") != nullptr;
    g_free(lower);
    g_free(theme);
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
  GtkWindow* win = GTK_WINDOW(window_);
  f.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const std::int64_t scale = gdk ? gdk_window_get_scale_factor(gdk) : gtk_widget_get_scale_factor(window_);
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
  f.enabled = gtk_widget_get_sensitive(window_);
  f.dark_theme = prefers_dark(window_);
  int vx = 0, vy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &vx, &vy);
  f.webview_position = {vx * scale, vy * scale};
  f.webview_size = {gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale,
                    gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale};
  return f;
}

Monitors WebWindow::monitors() const {
  Monitors out;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  GdkWindow* gdk = gtk_widget_get_window(window_);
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
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return error("the display has no pointer");
  // In GDK's pixels, with the X server's remainder kept as a fraction.
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  const double scale = gtk_widget_get_scale_factor(window_);
  // The pixel under the pointer: a fraction belongs to the pixel it is in.
  return PhysicalPosition{static_cast<std::int64_t>(std::floor(x * scale)),
                          static_cast<std::int64_t>(std::floor(y * scale))};
}

Result<> WebWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return error("window " + label_ + " is on no monitor");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The window manager places the frame, so the frame is what goes in the middle.
  int width = 0, height = 0;
  if (gdk && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  }
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

// ---- end of the window and webview facilities

WindowSnapshot WebWindow::snapshot() const {
  WindowSnapshot s;
  if (!window_) return s;
  GtkWindow* win = GTK_WINDOW(window_);
  s.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  s.uri = committed_uri_;
  s.visible = is_visible();
  s.minimized = minimized_;
  s.maximized = maximized_;
  s.keep_above = keep_above_;
  s.decorated = gtk_window_get_decorated(win) && !gtk_window_get_titlebar(win);
  s.resizable = gtk_window_get_resizable(win);
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(win);
  s.rgba_visual = gtk_widget_get_visual(window_) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  s.accepts_drops = gtk_drag_dest_get_target_list(GTK_WIDGET(view_)) != nullptr;
  s.devtools_open = webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
  gtk_window_get_size(win, &s.width, &s.height);
  gtk_window_get_position(win, &s.x, &s.y);
  s.progress_state = progress_state_;
  s.progress = progress_;
  s.other_frame_messages = other_frame_messages_;
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && GDK_IS_X11_WINDOW(gdk)) s.xid = GDK_WINDOW_XID(gdk);
#endif
  return s;
}

}  // namespace shell::gtk
