/*
 * Implements the backend on an in-process MainLoop, keeping windows, trays and menus as records in
 * state_ under state_mu_. Each entry point that plays the desktop posts a task to the loop, and
 * the task calls the matching core hook only if run() has set it. Operations that can fail on a
 * desktop first ask the optional operation check, copied out under the lock and called without it.
 * The lookups return copies taken under that same lock. When started, the control channel calls
 * the same entry points from its reader thread.
 */
#include "shell/headless/headless_backend.hpp"

namespace shell::headless {

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(options) {}

// Joining the reader in the destructor body means every member and base it may call into is still
// whole while it stops.
HeadlessBackend::~HeadlessBackend() { control_.reset(); }

void HeadlessBackend::post(std::function<void()> task) { loop_.post(std::move(task)); }

int HeadlessBackend::run(CoreHooks hooks) {
  // Set before the loop starts, so tasks posted while the application was being built see the
  // hooks when they run.
  hooks_ = std::move(hooks);
  // Ready comes before anything posted while the application was being built.
  const int code = loop_.run([this] {
    if (hooks_.ready) hooks_.ready();
  });
  hooks_ = {};  // the hooks point back into the core
  return code;
}

void HeadlessBackend::quit(int code) { loop_.quit(code); }

bool HeadlessBackend::on_main_thread() const { return loop_.on_main_thread(); }

bool HeadlessBackend::running() const { return loop_.running(); }

void HeadlessBackend::set_operation_check(OperationCheck check) {
  // Held through a shared_ptr so check() can copy it under the lock and call it after releasing
  // it; an empty function clears the check.
  auto shared = check ? std::make_shared<const OperationCheck>(std::move(check)) : nullptr;
  std::lock_guard lock(state_mu_);
  check_ = std::move(shared);
}

Result<> HeadlessBackend::check(const std::string& op) {
  std::shared_ptr<const OperationCheck> check;
  {
    std::lock_guard lock(state_mu_);
    check = check_;
  }
  // With no check set, every operation passes.
  return check ? (*check)(op) : Result<>{};
}

void HeadlessBackend::with_state(const std::function<void(HeadlessState&)>& f) {
  std::lock_guard lock(state_mu_);
  f(state_);
}

Result<std::unique_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowSpec& spec) {
  if (auto r = check("window:create"); !r) return std::unexpected(r.error());
  {
    std::lock_guard lock(state_mu_);
    // A label already in use has its record replaced.
    state_.windows[spec.label] = initial_window_state(spec, state_.desktop);
  }
  // weak_from_this gives an empty weak pointer unless the backend is owned by a shared_ptr.
  return make_window(weak_from_this(), spec.label);
}

// The items are not inspected; only the operation check can fail them.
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
    // A tray id already in use has its record replaced.
    state_.trays[spec.id] = TrayState{spec, spec.tooltip};
  }
  return make_tray(weak_from_this(), spec.id);
}

Result<> HeadlessBackend::popup_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                     std::optional<std::pair<double, double>> at, MenuChoice on_choice) {
  if (auto r = check("menu:popup"); !r) return r;
  std::lock_guard lock(state_mu_);
  auto& windows = state_.windows;
  // A destroyed window keeps its record, so both a missing label and the destroyed flag count as
  // no window; contains() runs first, so operator[] never inserts.
  if (!windows.contains(window_label) || windows[window_label].destroyed) return error("no window " + window_label);
  // A new popup for the same window replaces the previous one.
  state_.popups[window_label] = ShownMenu{items, at, std::move(on_choice)};
  return {};
}

Result<> HeadlessBackend::set_window_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                          MenuChoice on_choice) {
  if (auto r = check("menu:set_window_menu"); !r) return r;
  std::lock_guard lock(state_mu_);
  auto& windows = state_.windows;
  if (!windows.contains(window_label) || windows[window_label].destroyed) return error("no window " + window_label);
  // An empty list removes the window's menu instead of storing an empty one.
  if (items.empty()) state_.window_menus.erase(window_label);
  else state_.window_menus[window_label] = ShownMenu{items, std::nullopt, std::move(on_choice)};
  return {};
}

std::future<Reply> HeadlessBackend::invoke(Invoke call) {
  // The promise is shared with the resolver's callback, which fulfils the future when the reply
  // comes.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  // The name is copied before `call` is moved into the other overload.
  std::string name = call.name;
  invoke(std::move(call), Resolver(std::move(name), [promise](Reply r) { promise->set_value(std::move(r)); }));
  return future;
}

void HeadlessBackend::invoke(Invoke call, Resolver resolver) {
  post([this, call = std::move(call), resolver = std::move(resolver)]() mutable {
    // Runs on the main loop; with no invoke hook set at that point, the call is not handed on.
    if (hooks_.invoke) hooks_.invoke(std::move(call), resolver);
  });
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

void HeadlessBackend::enable_trace(int out_fd) { trace_->enable(out_fd); }

void HeadlessBackend::start_control(int in_fd) {
  // The old channel is reset first, joining its reader before a new one starts, so two readers
  // never read at once.
  control_.reset();
  // The channel keeps trace_ only as a weak pointer, so it never extends the writer's life.
  control_ = std::make_unique<ControlChannel>(in_fd, *this, loop_, trace_);
}

void HeadlessBackend::trace(std::string_view line) { trace_->write(line); }

std::optional<WindowState> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.windows.find(label);
  if (it == state_.windows.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedEvent> HeadlessBackend::events(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.windows.find(label);
  // An unknown label gives an empty list, the same as a window with no recorded events.
  return it == state_.windows.end() ? std::vector<RecordedEvent>{} : it->second.events;
}

std::optional<TrayState> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.trays.find(id);
  if (it == state_.trays.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::tray_ids() const {
  std::lock_guard lock(state_mu_);
  std::vector<std::string> out;
  for (const auto& [id, t] : state_.trays) out.push_back(id);
  return out;
}

std::optional<ShownMenu> HeadlessBackend::popup(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.popups.find(label);
  if (it == state_.popups.end()) return std::nullopt;
  return it->second;
}

std::optional<ShownMenu> HeadlessBackend::window_menu(const std::string& label) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.window_menus.find(label);
  if (it == state_.window_menus.end()) return std::nullopt;
  return it->second;
}

HeadlessDesktop HeadlessBackend::desktop() const {
  std::lock_guard lock(state_mu_);
  return state_.desktop;
}

}  // namespace shell::headless
