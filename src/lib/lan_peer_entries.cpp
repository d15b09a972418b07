// Rows of the storage locker's peer commands: discovery, the discovered-peer list, pairing with a peer and
// fetching its shares and folder trees.
#include "lan_storage/peers/discovery.hpp"
#include "lan_storage/peers/peer_commands.hpp"
#include "lan_storage/peers/peer_table.hpp"
#include "lan_storage/state.hpp"
#include "lib/dispatcher.hpp"

namespace app_lib {

// Builds the peer command table. Each row pairs a name with a handler that reads the same
// LanLockerState through app.state. SyncCommand rows answer at once. TaskCommand rows are
// coroutines that await network work.
std::vector<CommandEntry> lan_peer_command_entries() {
  using lan_storage::LanLockerState;
  using shell::App;
  using shell::Json;
  return {
      {"lan_init_discovery", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         (void)lan_storage::lan_init_discovery(app.state<LanLockerState>());
         return Json(nullptr);
       })},
      {"lan_get_discovered_peers", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         auto peers = lan_storage::lan_get_discovered_peers(app.state<LanLockerState>());
         // An error from the peer table becomes the command's failure unchanged; otherwise the
         // list is serialised by to_json.
         if (!peers) return std::unexpected(peers.error());
         return lan_storage::to_json(*peers);
       })},
      {"lan_request_pair", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(host_ip, a.string("hostIp"));
         VORNA_CO_DECODE(port, a.u16("port"));
         // host_ip is moved because it is not read again after the request.
         auto asked = co_await lan_storage::lan_request_pair(app.state<LanLockerState>(), std::move(host_ip), port);
         if (!asked) co_return std::unexpected(asked.error());
         co_return lan_storage::to_json(*asked);
       })},
      {"lan_verify_pair", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(host_ip, a.string("hostIp"));
         VORNA_CO_DECODE(port, a.u16("port"));
         VORNA_CO_DECODE(target_peer_id, a.string("targetPeerId"));
         // The pin stays a string rather than a number, so it reaches lan_verify_pair exactly as
         // given, leading zeros included.
         VORNA_CO_DECODE(pin, a.string("pin"));
         auto verified = co_await lan_storage::lan_verify_pair(app.state<LanLockerState>(), std::move(host_ip), port,
                                                               std::move(target_peer_id), std::move(pin));
         if (!verified) co_return std::unexpected(verified.error());
         co_return lan_storage::to_json(*verified);
       })},
      {"lan_fetch_peer_mounts", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(host_ip, a.string("hostIp"));
         VORNA_CO_DECODE(port, a.u16("port"));
         // Here, unlike in verify and tree, targetPeerId may be absent, and its absence is passed
         // on to the fetch.
         VORNA_CO_DECODE(target_peer_id, a.optional_string("targetPeerId"));
         // The _json fetch already yields Json, so the result is moved out without a to_json step.
         auto shares = co_await lan_storage::lan_fetch_peer_mounts_json(app.state<LanLockerState>(), std::move(host_ip),
                                                                        port, std::move(target_peer_id));
         if (!shares) co_return std::unexpected(shares.error());
         co_return std::move(*shares);
       })},
      {"lan_fetch_peer_tree", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(host_ip, a.string("hostIp"));
         VORNA_CO_DECODE(port, a.u16("port"));
         VORNA_CO_DECODE(target_peer_id, a.string("targetPeerId"));
         VORNA_CO_DECODE(mount_id, a.string("mountId"));
         // A tree fetch needs both the peer and the mount, and passes them along with the address.
         auto tree = co_await lan_storage::lan_fetch_peer_tree_json(
             app.state<LanLockerState>(), std::move(host_ip), port, std::move(target_peer_id), std::move(mount_id));
         if (!tree) co_return std::unexpected(tree.error());
         co_return std::move(*tree);
       })},
  };
}

}  // namespace app_lib
