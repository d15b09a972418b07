#include "lib/app_run.hpp"

#include "commands/discord.hpp"
#include "commands/jump_list.hpp"
#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "lan_storage/state.hpp"
#include "lib/backend_choice.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "proxy/blocker.hpp"
#include "shell/command_line.hpp"
#include "shell/core_commands.hpp"
#include "shell/facilities/autostart.hpp"
#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/global_shortcut.hpp"
#include "shell/facilities/notification.hpp"
#include "shell/facilities/process.hpp"
#include "shell/facilities/updater.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/signals.hpp"
#include "shell/single_instance_facility.hpp"
#include "util/diag.hpp"

namespace app_lib {

std::vector<std::string> process_args() { return shell::process_command_line(); }

void run(shell::SingleInstanceServer primary) {
  const std::vector<std::string> args = process_args();

  commands::update_jump_list(false);
  proxy::set_live_copy_lock(proxy::live_copy_lock_path(config::kIdentifier));
  proxy::cleanup_stale_proxy();  // a run that ended without its exit step may have left our proxy set

  shell::Builder builder;
  builder.args(args);
  builder.manage<commands::DiscordState>();
  builder.manage<lan_storage::LanLockerState>();
  builder.invoke_handler(invoke_handler);
  builder.facility(shell::single_instance_facility(std::move(primary), on_second_instance));
  builder.facility(shell::facilities::deep_link_facility());
  builder.facility(shell::facilities::global_shortcut_facility());
  builder.facility(shell::facilities::autostart_facility());
  builder.facility(shell::facilities::notification_facility());
  builder.facility(shell::facilities::updater_facility());
  builder.facility(shell::facilities::process_facility());
  builder.setup([](shell::App& app) { return setup_hook(app); });

  builder.backend(choose_backend());

  config::AppContext context = config::create_context_or_exit(config::embedded_asset_table());
  auto app = builder.build(config::into_shell_context(std::move(context)));
  if (!app) util::fatal("error while building the application: " + app.error());
  app->run(on_run_event);
}

}  // namespace app_lib
