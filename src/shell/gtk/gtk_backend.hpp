#pragma once
// The desktop backend: the GLib main loop, a GtkWindow + WebKitWebView per window spec, the embedded front end
// on our own URI scheme, the page bridge as a script message handler, events as evaluated script, and the tray
// as a StatusNotifierItem on the session bus. Everything GTK runs on the thread that calls run(); the other
// threads reach it through post(). A window operation from another thread is carried out on the main loop:
// a thread of its own waits for it, a runtime worker never does (see on_main).
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "shell/backend.hpp"
#include "shell/gtk/desktop_notifications.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/x11_shortcuts.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::gtk {

class WebWindow;
class LauncherEntry;
struct TrayState;

// Tells the process's shared session-bus connection not to end the process when the bus goes away (GDBus's
// default for it), and says once on standard error when it has gone.
void keep_running_without_bus(GDBusConnection* bus);

// VORNA_WEBVIEW_PROCESSES=separate: the windows' former set-up (a web process each, WebKit's default caches and
// acceleration), kept for the memory bench to compare against.
bool separate_web_processes();

// The web engine reserves about this much address space as it starts (its structure heap, 4 GiB, and the
// pool for its compiled code, 1 GiB, with what it maps besides) and ends the process with SIGABRT when it
// cannot. Measured with WebKitGTK 2.50: it starts under a limit of 5952 MiB, not under 5936 MiB.
inline constexpr std::size_t kWebEngineAddressSpace = std::size_t{5376} << 20;

// Null when the address space limit (ulimit -v) leaves the web engine room to start, else the line that says
// why the desktop cannot start.
std::optional<std::string> address_space_shortage();

// A window as it stands, read on the main loop.
struct WindowSnapshot {
  std::string title;
  std::string uri;  // the page's committed address
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool keep_above = false;
  bool decorated = false;
  bool resizable = false;
  bool skip_taskbar = false;
  bool rgba_visual = false;
  bool accepts_drops = false;
  bool devtools_open = false;
  int width = 0, height = 0;
  int x = 0, y = 0;
  ProgressState progress_state = ProgressState::None;
  std::optional<std::uint64_t> progress;
  unsigned long xid = 0;                   // the X window, when on X11
  std::uint64_t other_frame_messages = 0;  // messages to the shell from frames other than the top one, dropped
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  // Opens the display on the calling thread, which must then be the one that runs the loop. Fails with a text
  // when no display can be opened.
  static Result<std::shared_ptr<GtkBackend>> open();
  ~GtkBackend() override;

  void post(std::function<void()> task) override;
  int run(CoreHooks hooks) override;
  void quit(int code) override;
  Result<std::unique_ptr<WindowBackend>> create_window(const WindowSpec& spec) override;
  Result<> validate_menu_item(const MenuItemSpec& item) override;
  Result<> validate_menu(const std::vector<MenuItemSpec>& items) override;
  Result<std::unique_ptr<TrayBackend>> create_tray(const TraySpec& spec) override;
  // GtkMenus (menus.cpp): a popup over the window, or a menu bar above its page.
  Result<> popup_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                      std::optional<std::pair<double, double>> at, MenuChoice on_choice) override;
  Result<> set_window_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                           MenuChoice on_choice) override;
  DesktopNotifications& notifications() override { return notifications_; }
  X11Shortcuts& global_shortcuts() override { return shortcuts_; }

  // --- driving it (tests, screenshots); any thread but the main loop's, which must be running
  // Runs `body` as the body of an async function in the window's page; the promise's value as JSON.
  std::future<Result<Json>> evaluate(const std::string& label, std::string body);
  // Injected at the start of every page loaded later, in the page's own world (set before windows exist).
  void add_page_script(std::string script);
  // Shows `html` in the window as if it came from `base_uri` (a page from elsewhere, without a network).
  Result<> load_html(const std::string& label, std::string html, std::string base_uri);
  // What the window manager's close button does.
  Result<> request_close(const std::string& label);
  Result<WindowSnapshot> window(const std::string& label);
  // Every visible window's page, drawn where the window stands on a screen-sized picture, as PNG.
  std::future<Result<>> save_screenshot(std::filesystem::path png);
  bool running() const { return running_; }
  bool on_main_thread() const;
  // The thread that opened GTK and runs (or ran) the loop: the only one that may touch GTK objects.
  bool on_gtk_thread() const { return std::this_thread::get_id() == loop_thread_; }

  // internal: for the windows and the tray
  // Runs `work` on the main loop. A thread of its own waits for the outcome; a worker of a task runtime must
  // not (every task on it would wait as long as the loop is busy), so there an operation is queued without its
  // outcome (a failure is one line on standard error) and a query, which has no answer without waiting, fails.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> work);
  const CoreHooks& hooks() const { return hooks_; }
  WebKitWebContext* web_context(const Context& context);
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  // The program's entry on a dock (count and progress), made when first asked for; main loop only.
  LauncherEntry& launcher_entry();
  // A tray icon whose connection of its own could not be opened: on the shared one, else none.
  void tray_connection_failed(const std::shared_ptr<TrayState>& state, const std::string& why);
  // The display has gone: the core's last steps, now (the X I/O error handler, then the process ends).
  void end_now();

 private:
  GtkBackend() = default;
  struct Queue;
  static int drain(void* queue);
  void schedule_locked();
  std::shared_ptr<WebWindow> find(const std::string& label) const;

  std::shared_ptr<Queue> queue_;
  std::atomic<bool> running_{false};
  std::thread::id loop_thread_;
  std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>> loop_;
  int exit_code_ = 0;
  CoreHooks hooks_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::vector<std::string> page_scripts_;
  mutable std::mutex windows_mu_;
  std::map<std::string, std::weak_ptr<WebWindow>> windows_;
  void connect_session_bus();
  GObjectPtr<GDBusConnection> bus_;  // the shared connection, once it has answered
  GObjectPtr<GCancellable> bus_connecting_;
  DesktopNotifications notifications_;
  X11Shortcuts shortcuts_;
  std::unique_ptr<LauncherEntry> launcher_entry_;
};

// Ends with an error, instead of never, when the loop drops the task (it has ended).
template <class T>
class Answer {
 public:
  explicit Answer(std::shared_ptr<std::promise<Result<T>>> p) : p_(std::move(p)) {}
  Answer(Answer&& o) noexcept : p_(std::move(o.p_)) {}
  Answer(const Answer& o) : p_(o.p_) {}
  ~Answer() {
    if (p_ && p_.use_count() == 1) set(error("the main loop has ended"));
  }
  // The first answer counts; later ones are dropped.
  void set(Result<T> value) {
    try {
      p_->set_value(std::move(value));
    } catch (const std::future_error&) {
    }
  }

 private:
  std::shared_ptr<std::promise<Result<T>>> p_;
};

// Whether the calling thread is a worker of a task runtime.
bool on_runtime_worker();
void report_queued_failure(const std::string& what);
inline constexpr std::string_view kNoWaitOnWorker =
    "a runtime worker does not wait for the main loop: ask from the main loop (App::post)";

template <class T>
Result<T> GtkBackend::on_main(std::function<Result<T>()> work) {
  if (on_main_thread()) return work();
  if (!running_) return error("the main loop is not running");
  if (on_runtime_worker()) {
    if constexpr (std::is_void_v<T>) {
      post([work = std::move(work)] {
        if (auto done = work(); !done) report_queued_failure(done.error());
      });
      return {};
    } else {
      return error(std::string(kNoWaitOnWorker));
    }
  }
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  post([answer = Answer<T>(promise), work = std::move(work)]() mutable { answer.set(work()); });
  return future.get();
}

}  // namespace shell::gtk
