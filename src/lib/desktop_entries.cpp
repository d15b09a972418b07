// Rows of the desktop commands: jump list, taskbar, desktop queries, links, tray tooltip, Discord.
#include "commands/desktop_queries.hpp"
#include "commands/discord.hpp"
#include "commands/jump_list.hpp"
#include "commands/taskbar.hpp"
#include "lib/dispatcher.hpp"

namespace app_lib {

namespace {
CommandOutcome done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return shell::Json(nullptr);
}
}  // namespace

std::vector<CommandEntry> desktop_command_entries() {
  using shell::App;
  using shell::Json;
  return {
      {"get_idle_time",
       SyncCommand([](const CommandArgs&, const App&) -> CommandOutcome { return Json(commands::get_idle_time()); })},
      {"get_active_window", SyncCommand([](const CommandArgs&, const App&) -> CommandOutcome {
         auto w = commands::get_active_window();
         if (!w) return Json(nullptr);
         return commands::to_json(*w);
       })},
      {"set_tray_tooltip", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(tooltip, a.string("tooltip"));
         commands::set_tray_tooltip(app, tooltip);
         return Json(nullptr);
       })},
      {"update_jump_list", SyncCommand([](const CommandArgs& a, const App&) -> CommandOutcome {
         VORNA_DECODE(is_running, a.boolean("isRunning"));
         commands::update_jump_list(is_running);
         return Json(nullptr);
       })},
      {"set_taskbar_badge", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(count, a.u32("count"));
         commands::set_taskbar_badge(app, count);
         return Json(nullptr);
       })},
      {"set_taskbar_progress", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(progress, a.u64("progress"));
         VORNA_DECODE(state, a.string("state"));
         commands::set_taskbar_progress(app, progress, state);
         return Json(nullptr);
       })},
      {"open_external_url", SyncCommand([](const CommandArgs& a, const App&) -> CommandOutcome {
         VORNA_DECODE(url, a.string("url"));
         return done(commands::open_external_url(url));
       })},
      {"init_discord_rpc", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         return done(commands::init_discord_rpc(app.state<commands::DiscordState>()));
       })},
      {"set_discord_presence", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         auto& state = app.state<commands::DiscordState>();
         VORNA_DECODE(details, a.optional_string("details"));
         VORNA_DECODE(state_str, a.optional_string("stateStr"));
         VORNA_DECODE(large_key, a.optional_string("largeImageKey"));
         VORNA_DECODE(large_text, a.optional_string("largeImageText"));
         VORNA_DECODE(small_key, a.optional_string("smallImageKey"));
         VORNA_DECODE(small_text, a.optional_string("smallImageText"));
         return done(
             commands::set_discord_presence(state, details, state_str, large_key, large_text, small_key, small_text));
       })},
  };
}

}  // namespace app_lib
