#pragma once
// The program's command table and its one entry point. Each subsystem contributes its rows; a name that is
// in no row is declined and the shell answers "Command <name> not found".
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/command_args.hpp"
#include "shell/app.hpp"

namespace app_lib {

using CommandOutcome = std::expected<shell::Json, std::string>;  // the reply value, or the error text
// Runs on the thread that delivered the call (the main thread) and is answered before the dispatcher returns.
using SyncCommand = std::function<CommandOutcome(const CommandArgs&, const shell::App&)>;
// Runs as a task of the shared runtime; decodes its arguments there too.
using TaskCommand = std::function<asio::awaitable<CommandOutcome>(CommandArgs, shell::App)>;

struct CommandEntry {
  std::string name;
  std::variant<SyncCommand, TaskCommand> run;
};

std::vector<CommandEntry> desktop_command_entries();
std::vector<CommandEntry> lan_command_entries();
std::vector<CommandEntry> lan_server_command_entries();
std::vector<CommandEntry> lan_peer_command_entries();
std::vector<CommandEntry> proxy_command_entries();
std::vector<CommandEntry> oauth_command_entries();

// Every command of the program, in table order.
std::span<const CommandEntry> command_table();

// True when the name is in the table; the call is then answered exactly once (now or from a task).
bool dispatch(std::span<const CommandEntry> table, const shell::Invoke& call, const shell::Resolver& resolver,
              const shell::App& app);

// dispatch() over the program's table.
bool invoke_handler(const shell::Invoke& call, const shell::Resolver& resolver, const shell::App& app);

}  // namespace app_lib

// Inside a command body: take the value of a Decoded<T> or return its error.
#define VORNA_DECODE(var, expr)                                      \
  auto var##_decoded = (expr);                                       \
  if (!var##_decoded) return std::unexpected(var##_decoded.error()); \
  auto var = std::move(*var##_decoded)
#define VORNA_CO_DECODE(var, expr)                                      \
  auto var##_decoded = (expr);                                          \
  if (!var##_decoded) co_return std::unexpected(var##_decoded.error()); \
  auto var = std::move(*var##_decoded)
