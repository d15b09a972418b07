#pragma once
// What only a test does to a headless backend: make its operations fail, set its state as the user would, and
// play the user and the other clients of its notification and key-grab services. One per backend: it installs
// the backend's operation check.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/headless/headless_backend.hpp"

namespace testsupport {

class HeadlessHooks {
 public:
  explicit HeadlessHooks(shell::headless::HeadlessBackend& backend);

  shell::headless::HeadlessBackend& backend() const { return backend_; }

  // Makes the next `times` calls of an operation fail with `message` (times < 0: until cleared). The
  // operations are named as HeadlessBackend::set_operation_check lists them.
  void fail(const std::string& op, std::string message, int times = 1);
  void clear_failures();

  // Sets window state directly, as the user would (minimising with the title bar, say).
  void set_window_state(const std::string& label, const std::function<void(shell::headless::WindowState&)>& change);
  void set_desktop(shell::headless::HeadlessDesktop desktop);
  // The user picks an item of the window's latest popup menu, or of its menu bar (on the main loop).
  void choose_popup_item(const std::string& label, const std::string& item_id);
  void choose_window_menu_item(const std::string& label, const std::string& item_id);

  // The notification service comes and goes; the user dismisses a notification (reason 2) or clicks one of its
  // actions, and the service's signal follows.
  void set_notifications_available(bool available);
  void user_closes(std::uint32_t id, std::uint32_t reason = 2);
  void user_invokes(std::uint32_t id, const std::string& action);

  // Another client holds the chord, so it cannot be grabbed.
  void hold_elsewhere(const shell::facilities::KeyChord& chord);
  // A press and release of the chord, as the user types it (on the main loop): only a grabbed chord reaches
  // the handler.
  void type(const shell::facilities::KeyChord& chord);

 private:
  struct Faults;
  shell::headless::HeadlessBackend& backend_;
  std::shared_ptr<Faults> faults_;  // shared with the installed check, which may outlive this object
};

}  // namespace testsupport
