#include "shell/headless/headless_backend.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "util/console_text.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"

namespace shell::headless {

namespace {

constexpr std::size_t kKeptControlBuffer = 1u << 20;

std::string too_long_line() {
  return "headless error control line longer than " + std::to_string(kMaxControlLineBytes) + " bytes, skipped";
}

class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessBackend> b, std::string label) : b_(std::move(b)), label_(std::move(label)) {}

  Result<> show() override {
    return change("show", [](WindowState& w) { w.visible = true; });
  }
  Result<> hide() override {
    return change("hide", [](WindowState& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  Result<> minimize() override {
    return change("minimize", [](WindowState& w) {
      w.minimized = true;
      w.focused = false;
    });
  }
  Result<> unminimize() override {
    return change("unminimize", [](WindowState& w) { w.minimized = false; });
  }
  Result<> toggle_maximize() override {
    return change("toggle_maximize", [](WindowState& w) { w.maximized = !w.maximized; });
  }
  Result<> set_focus() override {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":set_focus"); !r) return r;
    std::lock_guard lock(b->state_mutex());
    for (auto& [label, w] : b->windows_locked()) w.focused = false;
    auto& w = b->windows_locked()[label_];
    w.focused = true;
    b->record_locked(w.ops, std::string("set_focus"));
    b->trace("headless op " + label_ + " set_focus");
    return {};
  }
  Result<> start_dragging() override {
    return change("start_dragging", [](WindowState&) {});
  }
  Result<bool> is_visible() override {
    return query("is_visible", [](const WindowState& w) { return w.visible; });
  }
  Result<bool> is_minimized() override {
    return query("is_minimized", [](const WindowState& w) { return w.minimized; });
  }
  Result<> set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) override {
    return change("set_progress_bar", [&](WindowState& w) {
      w.progress_state = state;
      w.progress = progress;
    });
  }
  Result<> set_badge_count(std::optional<std::uint32_t> count) override {
    return change("set_badge_count", [&](WindowState& w) {
      w.badge_count = count == 0 ? std::nullopt : count;
    });
  }
  Result<> set_title(const std::string& title) override {
    return change("set_title", [&](WindowState& w) { w.title = title; });
  }
  // ---- the window and webview facilities
  Result<WindowFacts> facts() override {
    return read<WindowFacts>("facts", [](const WindowState& w, const HeadlessDesktop& d) {
      WindowFacts f;
      f.title = w.title;
      f.inner_position = f.outer_position = w.position;
      f.inner_size = f.outer_size = w.size;
      f.scale_factor = 1;
      f.visible = w.visible;
      f.minimized = w.minimized;
      f.maximized = w.maximized;
      f.fullscreen = w.fullscreen;
      f.focused = w.focused;
      f.always_on_top = w.spec.always_on_top;
      f.decorated = w.spec.decorations;
      f.resizable = w.spec.resizable;
      f.maximizable = w.spec.maximizable;
      f.minimizable = w.spec.minimizable;
      f.closable = w.spec.closable;
      f.enabled = true;
      f.dark_theme = d.dark_theme;
      f.webview_position = {0, 0};
      f.webview_size = w.size;
      return f;
    });
  }
  Result<Monitors> monitors() override {
    return read<Monitors>("monitors", [](const WindowState& w, const HeadlessDesktop& d) {
      Monitors m = d.monitors;
      m.current = monitor_of(m, w.position, w.size);
      return m;
    });
  }
  Result<PhysicalPosition> cursor_position() override {
    return read<PhysicalPosition>("cursor_position", [](const WindowState&, const HeadlessDesktop& d) { return d.cursor; });
  }
  Result<> center() override {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":center"); !r) return r;
    {
      std::lock_guard lock(b->state_mutex());
      auto& w = b->windows_locked()[label_];
      const Monitors& m = b->desktop_locked().monitors;
      auto at = monitor_of(m, w.position, w.size);
      if (!at && m.primary && *m.primary < m.all.size()) at = m.primary;
      if (!at && !m.all.empty()) at = 0;
      if (!at) return error("window " + label_ + " is on no monitor");
      const MonitorInfo& mon = m.all[*at];
      w.position = {mon.work_position.x + (mon.work_size.width - w.size.width) / 2,
                    mon.work_position.y + (mon.work_size.height - w.size.height) / 2};
      b->record_locked(w.ops, std::string("center"));
    }
    b->trace("headless op " + label_ + " center");
    return {};
  }
  Result<> toggle_devtools() override {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    return change("toggle_devtools", [](WindowState& w) { w.devtools_open = !w.devtools_open; });
  }
  // ---- end of the window and webview facilities

  void deliver_event(const std::string& name, const Json& payload) override {
    auto b = b_.lock();
    if (!b) return;
    {
      std::lock_guard lock(b->state_mutex());
      b->record_locked(b->windows_locked()[label_].events, RecordedEvent{name, payload});
    }
    b->trace("headless event " + label_ + " " + name + " " + util::dump_json_for_console(payload));
  }
  void destroy() override {
    auto b = b_.lock();
    if (!b) return;
    std::lock_guard lock(b->state_mutex());
    auto& w = b->windows_locked()[label_];
    w.destroyed = true;
    w.visible = false;
  }

 private:
  template <class F>
  Result<> change(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":" + op); !r) return r;
    {
      std::lock_guard lock(b->state_mutex());
      auto& w = b->windows_locked()[label_];
      f(w);
      b->record_locked(w.ops, op);
    }
    b->trace("headless op " + label_ + " " + op);
    return {};
  }
  template <class F>
  Result<bool> query(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":" + op); !r) return std::unexpected(r.error());
    std::lock_guard lock(b->state_mutex());
    return f(b->windows_locked()[label_]);
  }

  template <class T, class F>
  Result<T> read(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":" + op); !r) return std::unexpected(r.error());
    std::lock_guard lock(b->state_mutex());
    return f(b->windows_locked()[label_], b->desktop_locked());
  }

  // The monitor that holds the window's middle.
  static std::optional<std::size_t> monitor_of(const Monitors& m, PhysicalPosition at, PhysicalSize size) {
    const std::int64_t cx = at.x + size.width / 2, cy = at.y + size.height / 2;
    for (std::size_t i = 0; i < m.all.size(); ++i) {
      const auto& mon = m.all[i];
      if (cx >= mon.position.x && cx < mon.position.x + mon.size.width && cy >= mon.position.y &&
          cy < mon.position.y + mon.size.height)
        return i;
    }
    return std::nullopt;
  }

  std::weak_ptr<HeadlessBackend> b_;
  std::string label_;
};

class HeadlessTray final : public TrayBackend {
 public:
  HeadlessTray(std::weak_ptr<HeadlessBackend> b, std::string id) : b_(std::move(b)), id_(std::move(id)) {}
  Result<> set_tooltip(const std::optional<std::string>& tooltip) override {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check("tray:set_tooltip"); !r) return r;
    std::lock_guard lock(b->state_mutex());
    auto& t = b->trays_locked()[id_];
    t.tooltip = tooltip;
    t.spec.tooltip = tooltip;
    return {};
  }
  Result<> set_icon(const std::optional<Image>& icon) override {
    return change("set_icon", [&](TraySpec& s) { s.icon = icon; });
  }
  Result<> set_menu(const std::vector<MenuItemSpec>& menu) override {
    return change("set_menu", [&](TraySpec& s) { s.menu = menu; });
  }
  Result<> set_title(const std::optional<std::string>& title) override {
    return change("set_title", [&](TraySpec& s) { s.title = title; });
  }
  Result<> set_visible(bool visible) override {
    return change("set_visible", [&](TraySpec& s) { s.visible = visible; });
  }
  Result<> set_menu_on_left_click(bool on) override {
    return change("set_menu_on_left_click", [&](TraySpec& s) { s.menu_on_left_click = on; });
  }
  ~HeadlessTray() override {
    // Removing the icon takes it off the (recorded) desktop, as the real one leaves the bus.
    if (auto b = b_.lock()) {
      std::lock_guard lock(b->state_mutex());
      b->trays_locked().erase(id_);
    }
  }

 private:
  template <class F>
  Result<> change(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check("tray:" + op); !r) return r;
    std::lock_guard lock(b->state_mutex());
    f(b->trays_locked()[id_].spec);
    return {};
  }

  std::weak_ptr<HeadlessBackend> b_;
  std::string id_;
};

}  // namespace

void HeadlessNotifications::service_available(std::function<void(bool)> done) {
  bool available = false;
  {
    std::lock_guard lock(mu_);
    available = available_;
  }
  done(available);
}

bool HeadlessNotifications::close_locked(std::uint32_t id) {
  auto node = open_.extract(id);
  if (node.empty()) return false;
  if (!options_.record_history) return true;
  node.mapped().open = false;
  closed_.push_back(std::move(node.mapped()));
  const std::size_t limit = std::max<std::size_t>(options_.history_limit, 1);
  if (closed_.size() >= 2 * limit) closed_.erase(closed_.begin(), closed_.begin() + static_cast<std::ptrdiff_t>(limit));
  return true;
}

void HeadlessNotifications::show(const facilities::NotificationRequest& request,
                                 std::function<void(Result<std::uint32_t>)> done) {
  Result<std::uint32_t> id = error("no notification service answers");
  {
    std::lock_guard lock(mu_);
    if (available_) {
      id = next_id_++;
      open_.emplace(*id, RecordedNotification{*id, request, true});
      // Forgotten, not signalled: the page's record of ours no longer holds ids this old.
      if (open_.size() > kMaxOpenNotifications) close_locked(open_.begin()->first);
    }
  }
  done(std::move(id));
}

void HeadlessNotifications::close(std::uint32_t id, std::function<void(Result<>)> done) {
  facilities::NotificationEvents events;
  bool was_open = false;
  {
    std::lock_guard lock(mu_);
    if (!available_) return done(error("no notification service answers"));
    was_open = close_locked(id);
    if (was_open) events = events_;
  }
  if (was_open && events.closed) events.closed(id, static_cast<std::uint32_t>(facilities::CloseReason::Closed));
  done({});
}

void HeadlessNotifications::set_events(facilities::NotificationEvents events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

void HeadlessNotifications::set_available(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

std::vector<RecordedNotification> HeadlessNotifications::shown() const {
  std::lock_guard lock(mu_);
  std::vector<RecordedNotification> all(closed_);
  for (const auto& [id, n] : open_) all.push_back(n);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return all;
}

void HeadlessNotifications::user_closes(std::uint32_t id, std::uint32_t reason) {
  facilities::NotificationEvents events;
  {
    std::lock_guard lock(mu_);
    close_locked(id);
    events = events_;
  }
  if (events.closed) events.closed(id, reason);
}

void HeadlessNotifications::user_invokes(std::uint32_t id, const std::string& action) {
  facilities::NotificationEvents events;
  {
    std::lock_guard lock(mu_);
    events = events_;
  }
  if (events.action_invoked) events.action_invoked(id, action);
}

Result<> HeadlessShortcuts::grab(const facilities::KeyChord& chord) {
  std::lock_guard lock(mu_);
  if (std::find(elsewhere_.begin(), elsewhere_.end(), chord) != elsewhere_.end())
    return error("another program already holds this key combination");
  if (std::find(grabbed_.begin(), grabbed_.end(), chord) == grabbed_.end()) grabbed_.push_back(chord);
  return {};
}

Result<> HeadlessShortcuts::release(const facilities::KeyChord& chord) {
  std::lock_guard lock(mu_);
  std::erase(grabbed_, chord);
  return {};
}

void HeadlessShortcuts::set_handler(std::function<void(const facilities::KeyChord&, bool)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<facilities::KeyChord> HeadlessShortcuts::grabbed() const {
  std::lock_guard lock(mu_);
  return grabbed_;
}

void HeadlessShortcuts::hold_elsewhere(const facilities::KeyChord& chord) {
  std::lock_guard lock(mu_);
  elsewhere_.push_back(chord);
}

void HeadlessShortcuts::type(const facilities::KeyChord& chord) {
  post_([this, chord] {
    std::function<void(const facilities::KeyChord&, bool)> handler;
    {
      std::lock_guard lock(mu_);
      if (std::find(grabbed_.begin(), grabbed_.end(), chord) == grabbed_.end()) return;
      handler = handler_;
    }
    if (!handler) return;
    handler(chord, true);
    handler(chord, false);
  });
}

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(options) {}
HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(loop_mu_);
    if (quit_) return;  // the loop has ended; nothing will run it
    queue_.push_back(std::move(task));
  }
  loop_cv_.notify_one();
}

int HeadlessBackend::run(CoreHooks hooks) {
  {
    std::lock_guard lock(loop_mu_);
    hooks_ = std::move(hooks);
    running_ = true;
    main_thread_ = std::this_thread::get_id();
    // Ready comes before anything posted while the application was being built.
    queue_.push_front([this] {
      if (hooks_.ready) hooks_.ready();
    });
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mu_);
      loop_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      util::eprint_line(std::string("main-loop task failed: ") + e.what());
    }
  }
  std::deque<std::function<void()>> dropped;
  int code;
  {
    std::lock_guard lock(loop_mu_);
    running_ = false;
    dropped.swap(queue_);
    code = exit_code_;
  }
  hooks_ = {};  // the hooks point back into the core
  return code;
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(loop_mu_);
    quit_ = true;
    exit_code_ = code;
  }
  loop_cv_.notify_all();
}

Result<> HeadlessBackend::check(const std::string& op) {
  std::lock_guard lock(state_mu_);
  auto it = faults_.find(op);
  if (it == faults_.end()) return {};
  std::string message = it->second.message;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return error(std::move(message));
}

Result<std::unique_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowSpec& spec) {
  if (auto r = check("window:create"); !r) return std::unexpected(r.error());
  {
    std::lock_guard lock(state_mu_);
    WindowState w;
    w.spec = spec;
    w.visible = spec.visible;
    w.maximized = spec.maximized;
    w.focused = spec.visible && spec.focus;
    w.title = spec.title;
    w.size = {static_cast<std::int64_t>(spec.width), static_cast<std::int64_t>(spec.height)};
    w.fullscreen = spec.fullscreen;
    if (spec.x && spec.y) {
      w.position = {static_cast<std::int64_t>(*spec.x), static_cast<std::int64_t>(*spec.y)};
    } else if (spec.center && desktop_.monitors.primary && *desktop_.monitors.primary < desktop_.monitors.all.size()) {
      const auto& mon = desktop_.monitors.all[*desktop_.monitors.primary];
      w.position = {mon.work_position.x + (mon.work_size.width - w.size.width) / 2,
                    mon.work_position.y + (mon.work_size.height - w.size.height) / 2};
    }
    windows_[spec.label] = std::move(w);
  }
  return std::make_unique<HeadlessWindow>(weak_from_this(), spec.label);
}

Result<> HeadlessBackend::validate_menu_item(const MenuItemSpec& item) {
  (void)item;
  return check("menu_item:create");
}

Result<> HeadlessBackend::validate_menu(const std::vector<MenuItemSpec>& items) {
  (void)items;
  return check("menu:create");
}

Result<std::unique_ptr<TrayBackend>> HeadlessBackend::create_tray(const TraySpec& spec) {
  if (auto r = check("tray:create"); !r) return std::unexpected(r.error());
  {
    std::lock_guard lock(state_mu_);
    trays_[spec.id] = TrayState{spec, spec.tooltip};
  }
  return std::make_unique<HeadlessTray>(weak_from_this(), spec.id);
}

Result<> HeadlessBackend::popup_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                     std::optional<std::pair<double, double>> at, MenuChoice on_choice) {
  if (auto r = check("menu:popup"); !r) return r;
  std::lock_guard lock(state_mu_);
  if (!windows_.contains(window_label) || windows_[window_label].destroyed) return error("no window " + window_label);
  popups_[window_label] = ShownMenu{items, at, std::move(on_choice)};
  return {};
}

Result<> HeadlessBackend::set_window_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                          MenuChoice on_choice) {
  if (auto r = check("menu:set_window_menu"); !r) return r;
  std::lock_guard lock(state_mu_);
  if (!windows_.contains(window_label) || windows_[window_label].destroyed) return error("no window " + window_label);
  if (items.empty())
    window_menus_.erase(window_label);
  else
    window_menus_[window_label] = ShownMenu{items, std::nullopt, std::move(on_choice)};
  return {};
}

void HeadlessBackend::choose_popup_item(const std::string& label, const std::string& item_id) {
  post([this, label, item_id] {
    MenuChoice choice;
    {
      std::lock_guard lock(state_mu_);
      auto it = popups_.find(label);
      if (it == popups_.end()) return;
      choice = std::move(it->second.on_choice);
      popups_.erase(it);  // a popup closes once an item is chosen
    }
    if (choice) choice(item_id);
  });
}

void HeadlessBackend::choose_window_menu_item(const std::string& label, const std::string& item_id) {
  post([this, label, item_id] {
    MenuChoice choice;
    {
      std::lock_guard lock(state_mu_);
      auto it = window_menus_.find(label);
      if (it == window_menus_.end()) return;
      choice = it->second.on_choice;
    }
    if (choice) choice(item_id);
  });
}

std::optional<ShownMenu> HeadlessBackend::popup(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = popups_.find(label);
  if (it == popups_.end()) return std::nullopt;
  return it->second;
}

std::optional<ShownMenu> HeadlessBackend::window_menu(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = window_menus_.find(label);
  if (it == window_menus_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::tray_ids() const {
  std::lock_guard lock(state_mu_);
  std::vector<std::string> out;
  for (const auto& [id, t] : trays_) out.push_back(id);
  return out;
}

std::future<Reply> HeadlessBackend::invoke(Invoke call) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Resolver resolver(call.name, [promise](Reply r) { promise->set_value(std::move(r)); });
  post([this, call = std::move(call), resolver]() mutable {
    if (hooks_.invoke) hooks_.invoke(std::move(call), resolver);
  });
  return future;
}

void HeadlessBackend::request_close(const std::string& label) {
  post([this, label] {
    if (hooks_.close_requested) hooks_.close_requested(label);
  });
}

void HeadlessBackend::tray_icon_event(TrayIconEvent event) {
  post([this, event = std::move(event)] {
    if (hooks_.tray_icon_event) hooks_.tray_icon_event(event);
  });
}

void HeadlessBackend::menu_event(const std::string& tray_id, const std::string& item_id) {
  post([this, tray_id, item_id] {
    if (hooks_.menu_event) hooks_.menu_event(tray_id, MenuEvent{item_id});
  });
}

void HeadlessBackend::signal_exit() {
  post([this] {
    if (hooks_.exit_requested) hooks_.exit_requested();
  });
}

void HeadlessBackend::fail(const std::string& op, std::string message, int times) {
  std::lock_guard lock(state_mu_);
  faults_[op] = Fault{std::move(message), times};
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(state_mu_);
  faults_.clear();
}

std::optional<WindowState> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedEvent> HeadlessBackend::events(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<RecordedEvent>{} : it->second.events;
}

std::optional<TrayState> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(state_mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(loop_mu_);
  return running_ && std::this_thread::get_id() == main_thread_;
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(loop_mu_);
  return running_;
}

void HeadlessBackend::set_desktop(HeadlessDesktop desktop) {
  std::lock_guard lock(state_mu_);
  desktop_ = std::move(desktop);
}

HeadlessDesktop HeadlessBackend::desktop() const {
  std::lock_guard lock(state_mu_);
  return desktop_;
}

void HeadlessBackend::set_window_state(const std::string& label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(state_mu_);
  change(windows_[label]);
}

}  // namespace shell::headless

namespace shell::headless {

void HeadlessBackend::enable_trace(int out_fd) { trace_fd_ = out_fd; }

void HeadlessBackend::trace(std::string_view line) {
  if (trace_fd_ >= 0) util::write_line(trace_fd_, line);
}

struct HeadlessBackend::Barrier {
  std::mutex mutex;
  std::condition_variable reached_cv;
  bool reached = false;
};

std::shared_ptr<HeadlessBackend::Barrier> HeadlessBackend::post_barrier() {
  auto barrier = std::make_shared<Barrier>();
  post([barrier] {
    {
      std::lock_guard lock(barrier->mutex);
      barrier->reached = true;
    }
    barrier->reached_cv.notify_all();
  });
  return barrier;
}

void HeadlessBackend::wait_for(const std::shared_ptr<Barrier>& barrier) {
  std::unique_lock lock(barrier->mutex);
  while (!barrier->reached_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return barrier->reached; })) {
    std::lock_guard loop(loop_mu_);
    if (quit_) return;  // nothing queued runs any more
  }
}

void HeadlessBackend::start_control(int in_fd) {
  std::weak_ptr<HeadlessBackend> weak = weak_from_this();
  std::thread([weak, in_fd] {
    std::string pending;    // the bytes of the line being read (and of whole lines not yet run)
    std::size_t seen = 0;   // bytes of `pending` known to hold no newline: each byte is looked at once
    bool skipping = false;  // inside a line that was too long, until its newline
    // Lines and bytes run since the last barrier, and the barrier before it, which must have been reached
    // before a window more is run.
    std::size_t window_lines = 0, window_bytes = 0;
    std::shared_ptr<Barrier> previous;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(in_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      auto self = weak.lock();
      if (!self) return;
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', seen)) != std::string::npos; start = seen = nl + 1) {
        const std::string_view line(pending.data() + start, nl - start);
        if (skipping) skipping = false;
        else if (line.size() > kMaxControlLineBytes) self->trace(too_long_line());
        else self->run_control_line(line);
        window_bytes += line.size();
        if (++window_lines >= kControlWindowLines || window_bytes >= kControlWindowBytes) {
          if (previous) self->wait_for(previous);
          previous = self->post_barrier();
          window_lines = window_bytes = 0;
        }
      }
      pending.erase(0, start);
      seen = pending.size();
      if (pending.size() > kMaxControlLineBytes) {
        if (!skipping) self->trace(too_long_line());
        skipping = true;
        pending.clear();
        seen = 0;
      }
      if (pending.capacity() > kKeptControlBuffer && pending.size() < kKeptControlBuffer / 2)
        pending.shrink_to_fit();  // a long line's buffer is not kept for the rest of the run
    }
  }).detach();
}

namespace {

std::string_view next_word(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = std::min(rest.find(' '), rest.size());
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

void HeadlessBackend::run_control_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view verb = next_word(rest);
  auto word_or = [&rest](std::string_view fallback) {
    std::string_view w = next_word(rest);
    return std::string(w.empty() ? fallback : w);
  };
  if (verb == "menu") {
    std::string tray = word_or(""), item = word_or("");
    menu_event(tray, item);
  } else if (verb == "tray") {
    std::string id = word_or(""), kind = word_or(""), button = word_or("left"), state = word_or("up");
    TrayIconEvent e;
    e.id = id;
    using K = TrayIconEvent::Kind;
    e.kind = kind == "double" ? K::DoubleClick : kind == "enter" ? K::Enter : kind == "move" ? K::Move
           : kind == "leave" ? K::Leave : K::Click;
    e.button = button == "right" ? MouseButton::Right : button == "middle" ? MouseButton::Middle : MouseButton::Left;
    e.state = state == "down" ? ButtonState::Down : ButtonState::Up;
    tray_icon_event(e);
  } else if (verb == "close") {
    request_close(word_or(""));
  } else if (verb == "invoke") {
    Invoke call;
    call.window_label = word_or("");
    call.name = word_or("");
    call.set_json_text(rest);
    std::string name = call.name;
    std::weak_ptr<HeadlessBackend> weak = weak_from_this();
    Resolver resolver(name, [weak, name](Reply r) {
      if (auto self = weak.lock())
        self->trace("headless reply " + name + (r.ok ? " ok " : " error ") + util::dump_json_for_console(r.value));
    });
    post([this, call = std::move(call), resolver]() mutable {
      if (hooks_.invoke) hooks_.invoke(std::move(call), resolver);
    });
  } else if (verb == "signal-exit") {
    signal_exit();
  } else if (!verb.empty()) {
    trace("headless unknown " + std::string(line));
  }
}

}  // namespace shell::headless
