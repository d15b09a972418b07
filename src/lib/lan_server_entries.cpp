// Rows of the storage locker's server and pairing commands: start, stop, status, auth mode, and the four
// pairing administration commands.
#include "lan_storage/server/pair_admin.hpp"
#include "lan_storage/server/server.hpp"
#include "lan_storage/state.hpp"
#include "lib/dispatcher.hpp"

namespace app_lib {

// Builds the server and pairing table. Only start is a TaskCommand, since it awaits
// run_lan_server. The other rows read or change locker state and answer at once.
std::vector<CommandEntry> lan_server_command_entries() {
  using lan_storage::LanLockerState;
  using shell::App;
  using shell::Json;
  return {
      {"lan_start_server", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         // The port is optional; when it is absent, run_lan_server is given the empty value and
         // chooses for itself.
         VORNA_CO_DECODE(port, a.optional_u16("port"));
         auto started = co_await lan_storage::run_lan_server(app.state<LanLockerState>(), port);
         if (!started) co_return std::unexpected(started.error());
         co_return lan_storage::to_json(*started);
       })},
      {"lan_stop_server", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         // No result is checked here, so the reply is null in every case.
         lan_storage::lan_stop_server(app.state<LanLockerState>());
         return Json(nullptr);
       })},
      {"lan_get_server_info", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         auto info = lan_storage::lan_get_server_info(app.state<LanLockerState>());
         if (!info) return std::unexpected(info.error());
         return lan_storage::to_json(*info);
       })},
      {"lan_set_auth_mode", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         // Synchronous rows use VORNA_DECODE, the non-coroutine form of the argument decoder.
         VORNA_DECODE(mode, a.string("mode"));
         // The mode goes on as raw text; lan_set_auth_mode judges it, and its error becomes this
         // command's failure.
         auto set = lan_storage::lan_set_auth_mode(app.state<LanLockerState>(), mode);
         if (!set) return std::unexpected(set.error());
         return Json(nullptr);
       })},
      {"lan_get_pending_pair_requests", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         auto pending = lan_storage::lan_get_pending_pair_requests(app.state<LanLockerState>());
         if (!pending) return std::unexpected(pending.error());
         return lan_storage::to_json(*pending);
       })},
      {"lan_reject_pair_request", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(peer_id, a.string("peerId"));
         auto removed = lan_storage::lan_reject_pair_request(app.state<LanLockerState>(), peer_id);
         if (!removed) return std::unexpected(removed.error());
         // The removal result is wrapped directly in Json, without to_json, and returned to the
         // caller.
         return Json(*removed);
       })},
      {"lan_get_authorized_peers", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         auto peers = lan_storage::lan_get_authorized_peers(app.state<LanLockerState>());
         if (!peers) return std::unexpected(peers.error());
         return lan_storage::to_json(*peers);
       })},
      {"lan_revoke_peer", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(peer_id, a.string("peerId"));
         auto removed = lan_storage::lan_revoke_peer(app.state<LanLockerState>(), peer_id);
         if (!removed) return std::unexpected(removed.error());
         // Revoking answers the same way as rejecting: its removal result is wrapped as it is.
         return Json(*removed);
       })},
  };
}

}  // namespace app_lib
