#pragma once
// The program's desktop entry during a run: the start-up registration says where it goes and what it says
// (platform/url_scheme.hpp), and the jump list's tasks are its actions. A change of the tasks rewrites the
// file on the shared runtime's blocking pool, and only when its text changes.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/jump_list.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_scheme.hpp"

namespace platform {

// A task with a title is an action: the title is what the desktop shows.
std::vector<DesktopAction> desktop_actions(const std::vector<JumpTask>& tasks);

class ProgramDesktopEntry {
 public:
  ProgramDesktopEntry();
  // Never waits for the file: the main loop calls it. Before the registration the tasks are only kept.
  void set_tasks(const std::vector<JumpTask>& tasks);
  // Registers the entry with the tasks set so far (register_desktop_entry: it waits for xdg-mime, so it
  // belongs on the blocking pool). From then on the tasks rewrite it.
  std::expected<void, std::string> register_entry(ProcessRunner& runner, SchemeRegistration where);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the rewrite job, which may outlive this object
};

ProgramDesktopEntry& program_desktop_entry();

}  // namespace platform
