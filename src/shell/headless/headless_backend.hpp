#pragma once
// In-process backend: a main loop of our own, windows and tray as recorded state. Used without a display and
// by tests, which drive it through its entry points below (each posts onto the main loop like a real desktop
// would) and, for what only a test does (failing operations, playing the user), through the hooks in
// tests/support/shell, which reach the state through the two seams at the end.
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/headless/control_channel.hpp"
#include "shell/headless/history.hpp"
#include "shell/headless/main_loop.hpp"
#include "shell/headless/services.hpp"
#include "shell/headless/windows.hpp"

namespace shell::headless {

class HeadlessBackend final : public Backend,
                              public WindowHost,
                              public ControlTarget,
                              public std::enable_shared_from_this<HeadlessBackend> {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  // Ends the control channel's reader first (joins it), then the rest.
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
  void invoke(Invoke call, Resolver resolver) override;
  void request_close(const std::string& label) override;
  void tray_icon_event(TrayIconEvent event) override;
  void menu_event(const std::string& tray_id, const std::string& item_id) override;
  void signal_exit() override;

  // --- driving it from another process (process-level tests, scripted runs): control_channel.hpp
  void enable_trace(int out_fd);
  // Reads control lines from `in_fd` until its end or this backend's; a second call ends the first reader.
  void start_control(int in_fd);
  void trace(std::string_view line) override;

  // --- looking at it (any thread)
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<RecordedEvent> events(const std::string& label) const;
  std::optional<TrayState> tray(const std::string& id) const;
  std::vector<std::string> tray_ids() const;
  std::optional<ShownMenu> popup(const std::string& label) const;
  std::optional<ShownMenu> window_menu(const std::string& label) const;
  HeadlessDesktop desktop() const;
  bool on_main_thread() const;
  bool running() const;

  // --- the seams of the test hooks
  // Asked before every operation that can fail on a desktop ("<label>:<op>" for windows: show, hide, minimize,
  // unminimize, toggle_maximize, set_focus, start_dragging, is_visible, is_minimized, set_progress_bar,
  // set_badge_count, set_title, facts, monitors, cursor_position, center, toggle_devtools; "window:create",
  // "menu_item:create", "menu:create", "tray:create", "tray:set_tooltip" and the tray's other setters by name,
  // "menu:popup", "menu:set_window_menu"); an error fails the operation with its text. None in a run of the
  // program. The check runs without the state lock held.
  using OperationCheck = std::function<Result<>(std::string_view op)>;
  void set_operation_check(OperationCheck check);
  // Runs `f` on the recorded state under its lock; `f` must not call back into the backend.
  void with_state(const std::function<void(HeadlessState&)>& f);

  // --- for the windows and trays (WindowHost)
  Result<> check(const std::string& op) override;
  std::mutex& state_mutex() const override { return state_mu_; }
  HeadlessState& state_locked() override { return state_; }
  const HeadlessOptions& options() const override { return options_; }

 private:
  MainLoop loop_;
  CoreHooks hooks_;  // set and read on the main thread only

  const HeadlessOptions options_;
  mutable std::mutex state_mu_;
  HeadlessState state_;
  std::shared_ptr<const OperationCheck> check_;  // under state_mu_

  HeadlessNotifications notifications_{options_};
  HeadlessShortcuts shortcuts_;

  const std::shared_ptr<TraceWriter> trace_ = std::make_shared<TraceWriter>();
  std::unique_ptr<ControlChannel> control_;  // last: it reads lines into everything above
};

}  // namespace shell::headless
