#include "lib/app_run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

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
#include "util/utf8.hpp"

namespace app_lib {

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace {

std::string current_dir() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

void run() {
  shell::ignore_broken_pipe_signal();  // a line printed for a reader that has gone must not end us
  const std::vector<std::string> args = process_args();
  shell::facilities::wait_for_restarted_predecessor();  // a restart's new copy starts once the old one is gone

  // A later start hands its command line to the running copy before it does anything else. Only a start that
  // found no running copy goes on: one that could not hand over, or could not look, says why and ends.
  shell::SingleInstanceOptions single;
  single.identifier = config::kIdentifier;
  auto decided = shell::single_instance_acquire(single, args, util::from_utf8_lossy(current_dir()));
  if (!decided) {
    util::eprint_line("not started: " + decided.error());
    ::_exit(kNotStartedExitCode);
  }
  if (std::holds_alternative<shell::HandedOver>(*decided)) {
    util::flush_std_streams();
    ::_exit(0);
  }
  shell::SingleInstanceServer primary = std::get<shell::SingleInstanceServer>(std::move(*decided));

  commands::update_jump_list(false);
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
