#include "commands/jump_list.hpp"

#include "platform/desktop_entry.hpp"
#include "util/executable.hpp"

namespace app_lib::commands {

namespace {

void replace_list(platform::JumpListApi& api, const JumpListTask& task, const std::string& exe_path) {
  if (!api.create_list()) return;
  if (!api.begin_list()) {
    api.release_list();
    return;
  }
  if (api.create_collection()) {
    if (api.create_link()) {
      (void)api.set_link_path(exe_path);
      (void)api.set_link_arguments(std::string(task.arguments));
      if (api.open_link_properties()) {
        if (api.make_title_value(std::string(task.title))) {
          (void)api.set_title_property();
          (void)api.commit_link_properties();
          api.clear_title_value();
        }
        api.release_link_properties();
      }
      (void)api.add_link_to_collection();
      if (api.open_collection_array()) {
        (void)api.add_user_tasks();
        api.release_collection_array();
      }
      api.release_link();
    }
    api.release_collection();
  }
  // Begun lists are always committed, with no task when the collection or the link could not be made.
  (void)api.commit_list();
  api.release_list();
}

}  // namespace

JumpListTask jump_list_task(bool is_running) {
  if (is_running) return {"--jump pause", "Pause focus timer"};
  return {"--jump play", "Start focus timer"};
}

void update_jump_list(platform::JumpListApi& api, bool isRunning, const std::string& exe_path) {
  const bool initialized = api.com_initialize();
  replace_list(api, jump_list_task(isRunning), exe_path);
  if (initialized) api.com_uninitialize();
}

void update_jump_list(bool isRunning) {
  auto& list = platform::system_jump_list();
  update_jump_list(list, isRunning, util::executable_path().string());
  // On Linux the task is the desktop entry's action.
  if (auto tasks = list.committed()) platform::program_desktop_entry().set_tasks(*tasks);
}

}  // namespace app_lib::commands
