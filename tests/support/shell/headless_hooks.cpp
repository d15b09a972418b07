#include "support/shell/headless_hooks.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace testsupport {

using shell::facilities::KeyChord;
using shell::headless::HeadlessState;

struct HeadlessHooks::Faults {
  struct Fault {
    std::string message;
    int times;
  };
  std::mutex mu;
  std::map<std::string, Fault, std::less<>> by_op;

  shell::Result<> check(std::string_view op) {
    std::lock_guard lock(mu);
    auto it = by_op.find(op);
    if (it == by_op.end()) return {};
    std::string message = it->second.message;
    if (it->second.times > 0 && --it->second.times == 0) by_op.erase(it);
    return shell::error(std::move(message));
  }
};

HeadlessHooks::HeadlessHooks(shell::headless::HeadlessBackend& backend)
    : backend_(backend), faults_(std::make_shared<Faults>()) {
  backend_.set_operation_check([faults = faults_](std::string_view op) { return faults->check(op); });
}

void HeadlessHooks::fail(const std::string& op, std::string message, int times) {
  std::lock_guard lock(faults_->mu);
  faults_->by_op[op] = Faults::Fault{std::move(message), times};
}

void HeadlessHooks::clear_failures() {
  std::lock_guard lock(faults_->mu);
  faults_->by_op.clear();
}

void HeadlessHooks::set_window_state(const std::string& label,
                                     const std::function<void(shell::headless::WindowState&)>& change) {
  backend_.with_state([&](HeadlessState& s) { change(s.windows[label]); });
}

void HeadlessHooks::set_desktop(shell::headless::HeadlessDesktop desktop) {
  backend_.with_state([&](HeadlessState& s) { s.desktop = std::move(desktop); });
}

void HeadlessHooks::choose_popup_item(const std::string& label, const std::string& item_id) {
  backend_.post([&backend = backend_, label, item_id] {
    shell::MenuChoice choice;
    backend.with_state([&](HeadlessState& s) {
      auto it = s.popups.find(label);
      if (it == s.popups.end()) return;
      choice = std::move(it->second.on_choice);
      s.popups.erase(it);  // a popup closes once an item is chosen
    });
    if (choice) choice(item_id);
  });
}

void HeadlessHooks::choose_window_menu_item(const std::string& label, const std::string& item_id) {
  backend_.post([&backend = backend_, label, item_id] {
    shell::MenuChoice choice;
    backend.with_state([&](HeadlessState& s) {
      auto it = s.window_menus.find(label);
      if (it != s.window_menus.end()) choice = it->second.on_choice;
    });
    if (choice) choice(item_id);
  });
}

void HeadlessHooks::set_notifications_available(bool available) {
  backend_.notifications().with_state([&](shell::headless::NotificationRecords& r) { r.available = available; });
}

void HeadlessHooks::user_closes(std::uint32_t id, std::uint32_t reason) {
  shell::facilities::NotificationEvents events;
  backend_.notifications().with_state([&](shell::headless::NotificationRecords& r) {
    r.close(id);
    events = r.events;
  });
  if (events.closed) events.closed(id, reason);
}

void HeadlessHooks::user_invokes(std::uint32_t id, const std::string& action) {
  shell::facilities::NotificationEvents events;
  backend_.notifications().with_state([&](shell::headless::NotificationRecords& r) { events = r.events; });
  if (events.action_invoked) events.action_invoked(id, action);
}

void HeadlessHooks::hold_elsewhere(const KeyChord& chord) {
  backend_.global_shortcuts().with_state([&](shell::headless::ShortcutGrabs& g) { g.held_elsewhere.push_back(chord); });
}

void HeadlessHooks::type(const KeyChord& chord) {
  backend_.post([&keys = backend_.global_shortcuts(), chord] {
    std::function<void(const KeyChord&, bool)> handler;
    keys.with_state([&](shell::headless::ShortcutGrabs& g) {
      if (std::find(g.grabbed.begin(), g.grabbed.end(), chord) != g.grabbed.end()) handler = g.handler;
    });
    if (!handler) return;
    handler(chord, true);
    handler(chord, false);
  });
}

}  // namespace testsupport
