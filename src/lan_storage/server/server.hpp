#pragma once
// The locker server's lifecycle: binding the listener, the accept loop with its stop signal and its cap on
// open connections, and the four commands that drive it.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_storage/server/connection.hpp"
#include "lan_storage/state.hpp"
#include "runtime/oneshot.hpp"

namespace app_lib::lan_storage {

inline constexpr std::string_view kListenAddress = "0.0.0.0";
inline constexpr std::uint16_t kExtraCandidatePorts = 10;

// The port and the ten above it, never past 65535.
std::vector<std::uint16_t> candidate_ports(std::uint16_t port);

// Starts the server unless it runs (then the current record, the port ignored): the first candidate port that
// binds on 0.0.0.0, else one the system chooses. Makes sure the folder-update notifier runs. Starts are
// serialised by startLock. `state` must outlive the call; the loop it starts holds only handles.
asio::awaitable<std::expected<ServerInfo, std::string>> run_lan_server(LanLockerState& state,
                                                                       std::optional<std::uint16_t> port);

// Fires the accept loop's and the notifier's stop signals and marks the record stopped. Open connections go on.
void lan_stop_server(LanLockerState& state);

// The stored record with the current mount count and auth mode.
std::expected<ServerInfo, std::string> lan_get_server_info(const LanLockerState& state);

// "pin", or "open" while the server listens on loopback only (never, as it binds 0.0.0.0); raises
// "lan-auth-mode-changed".
std::expected<void, std::string> lan_set_auth_mode(const LanLockerState& state, std::string_view mode);

// Accepts until the stop signal (fired or dropped); each connection gets a task of its own. At the cap of open
// connections it waits for one to end, still watching the stop signal. At its end it marks the record stopped
// unless a later start (`generation` is this start's) owns the record by then.
asio::awaitable<void> lan_accept_loop(asio::ip::tcp::acceptor acceptor, ServerHandles handles,
                                      runtime::StopReceiver stop, std::uint64_t generation);

}  // namespace app_lib::lan_storage
