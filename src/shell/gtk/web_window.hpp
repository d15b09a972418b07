#pragma once
// One window of the desktop backend: a GtkWindow holding a WebKitWebView that shows a route of our own
// content, with the page bridge of docs/frontend.md. Main thread only. Its parts: web_window.cpp (making it,
// its life, its operations), window_frame.cpp (the toplevel and how it looks), page_bridge.cpp (the page's
// scripts, its messages and the events waiting for it), window_facts.cpp (where it stands and what it is).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// Events for a page that is still loading wait for it, at most this many and this long; then what waits is
// handed to the page as it stands.
inline constexpr std::size_t kMaxWaitingEvents = 1024;
inline constexpr unsigned kMaxPageWaitMs = 60'000;
// A web process that ends (the out-of-memory killer, a crash) takes the page with it: the window loads its page
// again, up to this many times in a row (each end within kPageReloadWindowMs of the reload before it).
inline constexpr unsigned kMaxPageReloads = 3;
inline constexpr unsigned kPageReloadWindowMs = 60'000;
// A window that shares the first window's web process loads its page once the first window's page has committed
// in that process, or after this long.
inline constexpr unsigned kMaxLeadWaitMs = 10'000;

class WebWindow : public std::enable_shared_from_this<WebWindow> {
 public:
  static Result<std::shared_ptr<WebWindow>> create(std::weak_ptr<GtkBackend> backend, const WindowSpec& spec,
                                                   const Context& context, WebKitWebContext* web_context,
                                                   const std::vector<std::string>& page_scripts,
                                                   const std::shared_ptr<WebWindow>& lead = nullptr);
  ~WebWindow();

  Result<> show();
  Result<> hide();
  Result<> minimize();
  Result<> unminimize();
  Result<> toggle_maximize();
  Result<> set_focus();
  Result<> start_dragging();
  bool is_visible() const;
  bool is_minimized() const { return minimized_; }
  void set_progress(ProgressState state, std::optional<std::uint64_t> progress);
  void set_title(const std::string& title);
  // ---- the window and webview facilities
  WindowFacts facts() const;
  Monitors monitors() const;
  Result<PhysicalPosition> cursor_position() const;
  Result<> center();
  Result<> toggle_devtools();
  // ---- end of the window and webview facilities
  void deliver_event(const std::string& name, const Json& payload);
  void destroy();

  bool destroyed() const { return !window_; }
  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_.get(); }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
  WindowSnapshot snapshot() const;
  void add_page_script(const std::string& script);
  // Whether the page now shown came from our own origin.
  bool shows_own_content() const;

 private:
  WebWindow() = default;
  // The steps of create, in their order.
  Result<> attach_page_bridge(const std::vector<std::string>& page_scripts);
  void make_view(const WindowSpec& spec, WebKitWebContext* web_context, WebKitWebView* related);
  // Loads our page now, or once the lead's page has committed (see lead_).
  void load_page(const std::string& uri);
  // The lead's page committed, or its load ended without: a page waiting for it loads now.
  void lead_settled();
  void release_followers();
  void make_toplevel(const WindowSpec& spec);
  void apply_frame(const WindowSpec& spec, bool composited);
  void apply_transparency(const WindowSpec& spec, bool composited);
  void apply_icon(const Context& context);
  void pack_and_show(const WindowSpec& spec);
  // A handler the page posts to, with what runs when it does.
  void add_message_handler(std::string_view name, GCallback on_posted);
  void detach_page_bridge();

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  // What a frame posted to one of our handlers, and whether it came from the page's top frame.
  enum class Sender { TopFrame, ForeignPage, OtherFrame };
  struct Posted {
    Sender sender;
    GObjectPtr<JSCValue> message;  // null for OtherFrame
  };
  Posted sender_of(JSCValue* value);
  void handle_message(JSCValue* value);
  void run_script(const std::string& script);
  void answer(std::uint64_t generation, std::uint64_t id, const Reply& reply);
  void send_event(const std::string& name, const Json& payload);
  void flush_waiting_events();
  void stop_waiting();

  std::weak_ptr<GtkBackend> backend_;
  std::string label_;
  std::string scheme_, host_;
  // destroy() lets them go in this order, after the window's widgets are destroyed.
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_;
  // Every handler whose data is this window: none runs once destroy() has begun.
  SignalBag signals_;
  std::string committed_uri_;
  std::string home_uri_;  // the page the window was made with
  // The window whose web process this one shares, and those that share this one's. A related view whose page
  // commits first makes the lead's own first load move to a new process, and WebKit then ends the shared one
  // without telling the related view (no "web-process-terminated"): that window would stay empty. So a related
  // view loads only once the lead's page has committed in the process they share.
  std::weak_ptr<WebWindow> lead_;
  std::vector<std::weak_ptr<WebWindow>> followers_;
  bool committed_in_process_ = false;  // a page has committed since the web process (re)started
  std::string pending_uri_;            // waits for the lead
  SourceId lead_wait_source_;
  std::string reload_uri_;  // after the web process ended
  SourceId reload_source_;
  unsigned reloads_ = 0;  // after web processes that ended in a row
  gint64 last_reload_us_ = 0;
  std::string frame_token_;             // known to the top frames of our own origin only (bridge_message.hpp)
  std::uint64_t said_other_frame_ = 0;  // the document whose dropped frame message was reported, plus one
  std::uint64_t other_frame_messages_ = 0;
  std::uint64_t generation_ = 0;  // counts the documents the view has shown; replies go to the one that asked
  // A page whose scripts have not run has no one to hand events to yet: they wait, in order, until the page
  // says it is ready, and while a new page is on its way.
  bool page_ready_ = false;
  bool provisional_ = false;
  std::deque<std::pair<std::string, Json>> waiting_events_;
  SourceId wait_source_;
  bool said_overflow_ = false;
  bool minimized_ = false, maximized_ = false, keep_above_ = false;
  bool fullscreen_ = false, maximizable_ = true, minimizable_ = true;
  bool devtools_open_ = false;
  bool console_to_stderr_ = false;
  ProgressState progress_state_ = ProgressState::None;
  std::optional<std::uint64_t> progress_;
  struct Press {
    bool down = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace shell::gtk
