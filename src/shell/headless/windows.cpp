#include "shell/headless/windows.hpp"

#include "util/console_text.hpp"

namespace shell::headless {

namespace {

// Where a window of this size sits in the middle of the monitor's work area.
PhysicalPosition centered_on(const MonitorInfo& mon, PhysicalSize size) {
  return {mon.work_position.x + (mon.work_size.width - size.width) / 2,
          mon.work_position.y + (mon.work_size.height - size.height) / 2};
}

class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(std::weak_ptr<WindowHost> b, std::string label) : b_(std::move(b)), label_(std::move(label)) {}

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
    for (auto& [label, w] : b->state_locked().windows) w.focused = false;
    auto& w = b->state_locked().windows[label_];
    w.focused = true;
    keep_in_history(w.ops, std::string("set_focus"), b->options());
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
    return change("set_badge_count", [&](WindowState& w) { w.badge_count = count == 0 ? std::nullopt : count; });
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
    return read<PhysicalPosition>("cursor_position",
                                  [](const WindowState&, const HeadlessDesktop& d) { return d.cursor; });
  }
  Result<> center() override {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":center"); !r) return r;
    {
      std::lock_guard lock(b->state_mutex());
      auto& w = b->state_locked().windows[label_];
      const Monitors& m = b->state_locked().desktop.monitors;
      auto at = monitor_of(m, w.position, w.size);
      if (!at && m.primary && *m.primary < m.all.size()) at = m.primary;
      if (!at && !m.all.empty()) at = 0;
      if (!at) return error("window " + label_ + " is on no monitor");
      w.position = centered_on(m.all[*at], w.size);
      keep_in_history(w.ops, std::string("center"), b->options());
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
      keep_in_history(b->state_locked().windows[label_].events, RecordedEvent{name, payload}, b->options());
    }
    b->trace("headless event " + label_ + " " + name + " " + util::dump_json_for_console(payload));
  }
  void destroy() override {
    auto b = b_.lock();
    if (!b) return;
    std::lock_guard lock(b->state_mutex());
    auto& w = b->state_locked().windows[label_];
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
      auto& w = b->state_locked().windows[label_];
      f(w);
      keep_in_history(w.ops, op, b->options());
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
    return f(b->state_locked().windows[label_]);
  }

  template <class T, class F>
  Result<T> read(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check(label_ + ":" + op); !r) return std::unexpected(r.error());
    std::lock_guard lock(b->state_mutex());
    return f(b->state_locked().windows[label_], b->state_locked().desktop);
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

  std::weak_ptr<WindowHost> b_;
  std::string label_;
};

class HeadlessTray final : public TrayBackend {
 public:
  HeadlessTray(std::weak_ptr<WindowHost> b, std::string id) : b_(std::move(b)), id_(std::move(id)) {}
  Result<> set_tooltip(const std::optional<std::string>& tooltip) override {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check("tray:set_tooltip"); !r) return r;
    std::lock_guard lock(b->state_mutex());
    auto& t = b->state_locked().trays[id_];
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
      b->state_locked().trays.erase(id_);
    }
  }

 private:
  template <class F>
  Result<> change(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return error("backend gone");
    if (auto r = b->check("tray:" + op); !r) return r;
    std::lock_guard lock(b->state_mutex());
    f(b->state_locked().trays[id_].spec);
    return {};
  }

  std::weak_ptr<WindowHost> b_;
  std::string id_;
};

}  // namespace

WindowState initial_window_state(const WindowSpec& spec, const HeadlessDesktop& desktop) {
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
  } else if (spec.center && desktop.monitors.primary && *desktop.monitors.primary < desktop.monitors.all.size()) {
    w.position = centered_on(desktop.monitors.all[*desktop.monitors.primary], w.size);
  }
  return w;
}

std::unique_ptr<WindowBackend> make_window(std::weak_ptr<WindowHost> host, std::string label) {
  return std::make_unique<HeadlessWindow>(std::move(host), std::move(label));
}

std::unique_ptr<TrayBackend> make_tray(std::weak_ptr<WindowHost> host, std::string id) {
  return std::make_unique<HeadlessTray>(std::move(host), std::move(id));
}

}  // namespace shell::headless
