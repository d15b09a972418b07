#include "platform/desktop_entry.hpp"

#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"

namespace platform {

struct ProgramDesktopEntry::State {
  std::mutex mu;
  std::optional<SchemeRegistration> where;
  std::vector<DesktopAction> actions;
  bool dirty = false;    // the file may not say what `where` says
  bool writing = false;  // a rewrite is on the blocking pool
  std::mutex file_mu;    // one writer of the file at a time: the registration or a rewrite

  static void rewrite(const std::shared_ptr<State>& self) {
    for (;;) {
      SchemeRegistration now;
      {
        std::lock_guard lock(self->mu);
        if (!self->dirty) {
          self->writing = false;
          return;
        }
        self->dirty = false;
        now = *self->where;
      }
      std::lock_guard file(self->file_mu);
      (void)write_desktop_entry(now);  // like the jump list itself: a failure is not reported
    }
  }
};

std::vector<DesktopAction> desktop_actions(const std::vector<JumpTask>& tasks) {
  std::vector<DesktopAction> out;
  for (const auto& task : tasks)
    if (task.title) out.push_back({*task.title, task.arguments});
  return out;
}

ProgramDesktopEntry::ProgramDesktopEntry() : state_(std::make_shared<State>()) {}

void ProgramDesktopEntry::set_tasks(const std::vector<JumpTask>& tasks) {
  auto actions = desktop_actions(tasks);
  std::lock_guard lock(state_->mu);
  if (actions == state_->actions) return;
  state_->actions = std::move(actions);
  if (!state_->where) return;
  state_->where->actions = state_->actions;
  state_->dirty = true;
  if (state_->writing) return;  // it takes the new text before it ends
  // Refused once the runtime has shut down, at the end: the next run writes the tasks it is given.
  state_->writing = runtime::shared().submit_blocking([state = state_] { State::rewrite(state); });
}

std::expected<void, std::string> ProgramDesktopEntry::register_entry(ProcessRunner& runner, SchemeRegistration where) {
  std::lock_guard file(state_->file_mu);
  {
    std::lock_guard lock(state_->mu);
    where.actions = state_->actions;
    state_->where = where;
    state_->dirty = false;  // a change from now on comes after this text
  }
  return register_desktop_entry(runner, where);
}

ProgramDesktopEntry& program_desktop_entry() {
  static ProgramDesktopEntry entry;
  return entry;
}

}  // namespace platform
