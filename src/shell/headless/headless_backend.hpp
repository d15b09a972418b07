#pragma once
// In-process backend: a main loop of our own, windows and tray as recorded state. Used without a display and
// by tests, which drive it through the hooks below (each posts onto the main loop like a real desktop would).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shell/backend.hpp"

namespace shell::headless {

struct RecordedEvent {
  std::string name;
  Json payload;
};

struct WindowState {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool destroyed = false;
  ProgressState progress_state = ProgressState::None;
  std::optional<std::uint64_t> progress;
  std::optional<std::uint32_t> badge_count;  // none: no number on the dock
  std::string title;
  // ---- the window and webview facilities: no window manager here, so the frame adds nothing
  PhysicalPosition position;
  PhysicalSize size;  // physical pixels
  bool fullscreen = false;
  bool devtools_open = false;
  // ---- end of the window and webview facilities
  // Only while recording (HeadlessOptions), the latest ones: the oldest go once there are too many.
  std::vector<std::string> ops;  // successful operations, in order
  std::vector<RecordedEvent> events;
};

struct HeadlessOptions {
  // Keep each window's operations and delivered events for tests to read (window(), events()). A run of the
  // program turns this off, so that a long run without a display does not grow.
  bool record_history = true;
  // How many of each a window keeps at least; the oldest are dropped in batches beyond that.
  std::size_t history_limit = 10'000;
};

// Longest control line (without its newline); a longer one is answered "headless error ..." and skipped.
inline constexpr std::size_t kMaxControlLineBytes = 64u << 20;
inline constexpr std::size_t kControlWindowLines = 256;
inline constexpr std::size_t kControlWindowBytes = 16u << 20;

// The desktop the headless windows stand on, as tests set it (set_desktop).
struct HeadlessDesktop {
  Monitors monitors{{MonitorInfo{"headless-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0}}, 0, std::nullopt};
  PhysicalPosition cursor;
  bool dark_theme = false;
};

// A notification the page showed, as the headless notification service keeps it.
struct RecordedNotification {
  std::uint32_t id = 0;
  facilities::NotificationRequest request;
  bool open = true;
};

// Notifications as recorded state: ids from 1, as a real service hands them out. Tests play the user and the
// service with the hooks below. Kept as the window histories are: the open ones (the latest
// kMaxOpenNotifications; the page's own record forgets older ids as well), and while recording the closed
// ones too, at least the latest history_limit of them. A run without recording keeps only what is open.
inline constexpr std::size_t kMaxOpenNotifications = 256;

class HeadlessNotifications final : public facilities::NotificationBackend {
 public:
  explicit HeadlessNotifications(const HeadlessOptions& options) : options_(options) {}
  void service_available(std::function<void(bool)> done) override;
  void show(const facilities::NotificationRequest& request, std::function<void(Result<std::uint32_t>)> done) override;
  void close(std::uint32_t id, std::function<void(Result<>)> done) override;
  void set_events(facilities::NotificationEvents events) override;

  void set_available(bool available);
  // By id, oldest first.
  std::vector<RecordedNotification> shown() const;
  // The user dismissed it (reason 2) or clicked one of its actions; the service's signal follows.
  void user_closes(std::uint32_t id, std::uint32_t reason = 2);
  void user_invokes(std::uint32_t id, const std::string& action);

 private:
  // Takes it out of the open ones into the history (mu_ held); false when it is not open.
  bool close_locked(std::uint32_t id);

  const HeadlessOptions options_;
  mutable std::mutex mu_;
  bool available_ = true;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, RecordedNotification> open_;
  std::vector<RecordedNotification> closed_;  // while recording
  facilities::NotificationEvents events_;
};

// Key grabs as recorded state. `held_elsewhere` plays another client that holds a chord.
class HeadlessShortcuts final : public facilities::GlobalShortcutBackend {
 public:
  explicit HeadlessShortcuts(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}
  Result<> grab(const facilities::KeyChord& chord) override;
  Result<> release(const facilities::KeyChord& chord) override;
  void set_handler(std::function<void(const facilities::KeyChord&, bool)> handler) override;

  std::vector<facilities::KeyChord> grabbed() const;
  void hold_elsewhere(const facilities::KeyChord& chord);
  // A press and release of the chord, as the user types it: only a grabbed chord reaches the handler.
  void type(const facilities::KeyChord& chord);

 private:
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mu_;
  std::vector<facilities::KeyChord> grabbed_, elsewhere_;
  std::function<void(const facilities::KeyChord&, bool)> handler_;
};

struct TrayState {
  TraySpec spec;  // kept up to date by the tray's setters
  std::optional<std::string> tooltip;
};

// A menu the backend shows in a window: the latest popup, or the menu bar.
struct ShownMenu {
  std::vector<MenuItemSpec> items;
  std::optional<std::pair<double, double>> at;
  MenuChoice on_choice;
};

class HeadlessBackend final : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  ~HeadlessBackend() override;

  void post(std::function<void()> task) override;
  int run(CoreHooks hooks) override;
  void quit(int code) override;
  Result<std::unique_ptr<WindowBackend>> create_window(const WindowSpec& spec) override;
  Result<> validate_menu_item(const MenuItemSpec& item) override;
  Result<> validate_menu(const std::vector<MenuItemSpec>& items) override;
  Result<std::unique_ptr<TrayBackend>> create_tray(const TraySpec& spec) override;
  Result<> popup_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                      std::optional<std::pair<double, double>> at, MenuChoice on_choice) override;
  Result<> set_window_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                           MenuChoice on_choice) override;
  HeadlessNotifications& notifications() override { return notifications_; }
  HeadlessShortcuts& global_shortcuts() override { return shortcuts_; }

  // --- driving it (any thread)
  std::future<Reply> invoke(Invoke call);
  void request_close(const std::string& label);
  void tray_icon_event(TrayIconEvent event);
  void menu_event(const std::string& tray_id, const std::string& item_id);
  void signal_exit();
  // The user picks an item of the window's latest popup menu, or of its menu bar (on the main loop).
  void choose_popup_item(const std::string& label, const std::string& item_id);
  void choose_window_menu_item(const std::string& label, const std::string& item_id);
  // Makes the next `times` calls of an operation fail with `message` (times < 0: until cleared). Operations:
  // "<label>:<op>" for windows (show, hide, minimize, unminimize, toggle_maximize, set_focus, start_dragging,
  // is_visible, is_minimized, set_progress_bar, set_badge_count, set_title, facts, monitors, cursor_position,
  // center, toggle_devtools), "window:create", "menu_item:create",
  // "menu:create", "tray:create", "tray:set_tooltip" (and the tray's other setters by name, "tray:set_icon"...),
  // "menu:popup", "menu:set_window_menu".
  void fail(const std::string& op, std::string message, int times = 1);
  void clear_failures();

  // --- driving it from another process (process-level tests, scripted runs)
  // Writes a line for every event a page receives and every window operation: "headless event <label>
  // <name> <payload json>", "headless op <label> <op>", "headless reply <command> ok|error <json>". Lines
  // come out whole, whichever threads write them (util::write_line).
  void enable_trace(int out_fd);
  // Reads commands, one a line, on a thread of its own: "menu <tray> <item>", "tray <id> <click|double|enter|
  // move|leave> [left|right|middle] [up|down]", "close <label>", "invoke <label> <command> [json]",
  // "signal-exit". A line over kMaxControlLineBytes is skipped with "headless error ...". The reader keeps at
  // most two windows of lines (kControlWindowLines, kControlWindowBytes) ahead of the main loop: a writer
  // faster than the program waits in the pipe instead of queueing parsed calls without end.
  void start_control(int in_fd);
  void trace(std::string_view line);

  // --- looking at it (any thread)
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<RecordedEvent> events(const std::string& label) const;
  std::optional<TrayState> tray(const std::string& id) const;
  std::vector<std::string> tray_ids() const;
  std::optional<ShownMenu> popup(const std::string& label) const;
  std::optional<ShownMenu> window_menu(const std::string& label) const;
  bool on_main_thread() const;
  bool running() const;
  // Sets window state directly, as the user would (minimising with the title bar, say).
  void set_window_state(const std::string& label, const std::function<void(WindowState&)>& change);
  // ---- the window and webview facilities
  void set_desktop(HeadlessDesktop desktop);
  HeadlessDesktop desktop() const;
  // ---- end of the window and webview facilities

  // internal, used by the window and tray objects
  Result<> check(const std::string& op);
  std::mutex& state_mutex() const { return state_mu_; }
  std::map<std::string, WindowState>& windows_locked() { return windows_; }
  std::map<std::string, TrayState>& trays_locked() { return trays_; }
  const HeadlessDesktop& desktop_locked() const { return desktop_; }
  // Adds to a window's history when recording (state mutex held).
  template <class T>
  void record_locked(std::vector<T>& history, T item) {
    if (!options_.record_history) return;
    history.push_back(std::move(item));
    const std::size_t limit = std::max<std::size_t>(options_.history_limit, 1);
    if (history.size() >= 2 * limit)
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(limit));
  }

 private:
  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool quit_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
  CoreHooks hooks_;

  int trace_fd_ = -1;
  void run_control_line(std::string_view line);
  // A task queued behind everything posted so far, and the wait for it to have run (or for the loop to end).
  struct Barrier;
  std::shared_ptr<Barrier> post_barrier();
  void wait_for(const std::shared_ptr<Barrier>& barrier);

  const HeadlessOptions options_;

  mutable std::mutex state_mu_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, TrayState> trays_;
  HeadlessDesktop desktop_;
  std::map<std::string, ShownMenu> popups_, window_menus_;
  struct Fault {
    std::string message;
    int times;
  };
  std::map<std::string, Fault> faults_;

  HeadlessNotifications notifications_{options_};
  HeadlessShortcuts shortcuts_{[this](std::function<void()> task) { post(std::move(task)); }};
};

}  // namespace shell::headless
