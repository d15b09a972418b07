#pragma once
// The jump list's single task, which starts or pauses the focus timer through a second start of the program.
#include <string>
#include <string_view>

#include "platform/jump_list.hpp"

namespace app_lib::commands {

struct JumpListTask {
  std::string_view arguments;
  std::string_view title;
};

JumpListTask jump_list_task(bool is_running);

// Replaces the jump list with the one task. Never fails: a list that cannot be made or begun stays as it
// was; a list whose task cannot be built is committed empty; the other steps' failures are ignored.
void update_jump_list(platform::JumpListApi& api, bool isRunning, const std::string& exe_path);
// The system's jump list and this executable's path; the committed task becomes the program's desktop
// action (platform/desktop_entry.hpp).
void update_jump_list(bool isRunning);

}  // namespace app_lib::commands
