#include "lib/dispatcher.hpp"

#include <exception>

#include "runtime/runtime.hpp"

namespace app_lib {

namespace {

void answer(const shell::Resolver& resolver, CommandOutcome outcome) {
  if (outcome) resolver.resolve(std::move(*outcome));
  else resolver.reject(std::move(outcome.error()));
}

asio::awaitable<void> run_task(TaskCommand command, CommandArgs args, shell::App app, shell::Resolver resolver) {
  CommandOutcome outcome;
  try {
    outcome = co_await command(std::move(args), std::move(app));
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  answer(resolver, std::move(outcome));
}

std::vector<CommandEntry> build_table() {
  std::vector<CommandEntry> table;
  for (auto&& rows : {desktop_command_entries(), lan_command_entries(), lan_server_command_entries(),
                      lan_peer_command_entries(), proxy_command_entries(), oauth_command_entries()})
    for (auto& row : rows) table.push_back(row);
  return table;
}

}  // namespace

std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

bool invoke_handler(const shell::Invoke& call, const shell::Resolver& resolver, const shell::App& app) {
  return dispatch(command_table(), call, resolver, app);
}

bool dispatch(std::span<const CommandEntry> table, const shell::Invoke& call, const shell::Resolver& resolver,
              const shell::App& app) {
  const CommandEntry* entry = nullptr;
  for (const auto& e : table)
    if (e.name == call.name) entry = &e;
  if (!entry) return false;
  // The shell refuses such calls before they get here; a caller that comes straight here gets the same.
  if (auto refusal = shell::body_refusal(call)) {
    resolver.reject(std::move(*refusal));
    return true;
  }

  if (const auto* sync = std::get_if<SyncCommand>(&entry->run)) {
    CommandOutcome outcome;
    try {
      outcome = (*sync)(CommandArgs::borrowing(call), app);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    answer(resolver, std::move(outcome));
    return true;
  }
  const auto& task = std::get<TaskCommand>(entry->run);
  if (!runtime::shared().spawn(run_task(task, CommandArgs(call), app, resolver), call.name))
    resolver.reject("the task runtime has shut down");
  return true;
}

}  // namespace app_lib
