#pragma once
// The program's own parts (configuration, embedded front end, dispatcher, setup hook, tray, run events) for a
// desktop test, without its desktop entry.
#include "commands/discord.hpp"
#include "config/app_context.hpp"
#include "lan_storage/state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "shell/app.hpp"
#include "support/quiet_discovery.hpp"

namespace desktoptest {

inline shell::Builder program_builder() {
  shell::Builder builder;
  builder.args({"vorna"});
  builder.manage<app_lib::commands::DiscordState>();
  builder.manage<app_lib::lan_storage::LanLockerState>(
      app_lib::lan_storage::LanLockerOptions{.discovery = testsupport::quiet_discovery()});
  builder.invoke_handler(app_lib::invoke_handler);
  app_lib::SetupOptions options;
  options.register_schemes = [](const shell::App&, const std::vector<std::string>&) {};  // no desktop entry here
  builder.setup([options](shell::App& app) { return app_lib::setup_hook(app, options); });
  return builder;
}

inline shell::Context program_context() {
  return app_lib::config::into_shell_context(
      app_lib::config::generate_context(app_lib::config::embedded_asset_table()));
}

}  // namespace desktoptest
